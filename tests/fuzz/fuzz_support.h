// What the fuzz targets share: a check that stops the run with a message,
// the ending of a call (returned, or the status the tool ended with),
// standard output sent to /dev/null, a cursor over the input bytes, and
// ASan poisoning of the part of a buffer a routine must not touch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>

#include "app/exit.h"

namespace fuzz {

// Prints "fuzz check failed at <file>:<line>: <what>" to standard error and
// aborts, so libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char* file, int line, const char* what);
[[noreturn]] void FailFormat(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define FUZZ_CHECK(condition) \
    ((condition) ? void(0) : ::fuzz::Fail(__FILE__, __LINE__, "check " #condition))

// Sends standard output to /dev/null (the usage text, verbose status lines).
// Call once from LLVMFuzzerInitialize.
void QuietStdout();

// Start-up of a target that runs the tool's code: quiet standard output and
// every ending of the program thrown as tv::ProgramExit.
inline void StartTool() {
    QuietStdout();
    tv::set_exit_handler(tv::throw_program_exit);
}

// How a call ended: kReturned, or the status of tv::ProgramExit.
inline constexpr int kReturned = -1;

// Runs `call` and returns its ending. Any other exception stops the run.
template <class Call>
int Ending(Call&& call) {
    try {
        call();
        return kReturned;
    } catch (const tv::ProgramExit& e) {
        return e.status;
    } catch (const std::exception& e) {
        FailFormat(__FILE__, __LINE__, "unexpected exception: %s", e.what());
    } catch (...) {
        Fail(__FILE__, __LINE__, "unexpected exception of an unknown type");
    }
}

// Stops the run unless `ending` is one of `allowed`.
void RequireEnding(const char* what, int ending, std::initializer_list<int> allowed);

// Reads the input front to back; past its end every byte reads as 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Copies up to `n` bytes into `out`, zero-fills the rest of the `n`.
    void Take(uint8_t* out, size_t n);
    size_t Left() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// While alive, bytes [from, size) of `buffer` are poisoned: any access by
// the code under test is an ASan report. No-op without AddressSanitizer.
class PoisonTail {
public:
    PoisonTail(const uint8_t* buffer, size_t size, size_t from);
    ~PoisonTail();
    PoisonTail(const PoisonTail&) = delete;
    PoisonTail& operator=(const PoisonTail&) = delete;

private:
    const uint8_t* begin_;
    size_t size_;
};

}  // namespace fuzz
