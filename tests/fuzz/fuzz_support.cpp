/*
 * Gives the fuzz targets their failure exits, quiet standard output, zero-padded reads and
 * poisoned buffer tails. Failures all end in the abort of Fail: FailFormat builds a text of at
 * most 1023 characters and passes it on, and RequireEnding reports through FailFormat. A
 * PoisonTail must end before its buffer does, as its destructor unpoisons the same range.
 */
#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sanitizer/asan_interface.h>

namespace fuzz {

void Fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

void FailFormat(const char* file, int line, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Fail(file, line, text);
}

void QuietStdout() {
    // Text still buffered goes to the old standard output; after dup2 it would be lost in
    // /dev/null.
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
        Fail(__FILE__, __LINE__, "cannot open /dev/null");
    close(null);
}

void RequireEnding(const char* what, int ending, std::initializer_list<int> allowed) {
    for (int ok : allowed)
        if (ending == ok) return;
    std::string list;
    for (int ok : allowed) list += (list.empty() ? "" : ", ") + std::to_string(ok);
    FailFormat(__FILE__, __LINE__, "%s ended with %d (%d: returned); allowed: %s", what, ending,
               kReturned, list.c_str());
}

void Input::Take(uint8_t* out, size_t n) {
    // With 2 bytes left and n = 6, 2 are copied, 4 are zeroed and the cursor stops at the end.
    const size_t take = n < Left() ? n : Left();
    if (take > 0) std::memcpy(out, data_ + pos_, take);
    std::memset(out + take, 0, n - take);
    pos_ += take;
}

PoisonTail::PoisonTail(const uint8_t* buffer, size_t size, size_t from)
    : begin_(buffer + from), size_(from < size ? size - from : 0) {
    ASAN_POISON_MEMORY_REGION(begin_, size_);
}

PoisonTail::~PoisonTail() {
    ASAN_UNPOISON_MEMORY_REGION(begin_, size_);
}

}  // namespace fuzz
