// Command lines: the input is the argument vector behind the program name,
// each argument ended by a NUL byte (the last one may lack it). Parsing either returns a command
// line that passed validation or refuses it with the usage text (status 1); nothing else.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "app/getopt.h"
#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/in_process.h"

namespace {

namespace tool = tv::talvovpd;

// The parts of the run's state the cases work on.
tv::talvovpd::Options& options = tv::talvovpd::state.options;

// Each argument in a heap block of exactly its length + 1, so that a read
// past its terminating zero is an ASan report.
class ArgumentVector {
public:
    ArgumentVector(const uint8_t* data, size_t size) {
        Add("talvovpd", 8);
        size_t start = 0;
        for (size_t i = 0; i < size; ++i) {
            if (data[i] != '\0') continue;
            Add(reinterpret_cast<const char*>(data + start), i - start);
            start = i + 1;
        }
        if (start < size) Add(reinterpret_cast<const char*>(data + start), size - start);
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(pointers_.size()) - 1; }
    char** argv() { return pointers_.data(); }

private:
    void Add(const char* text, size_t length) {
        auto block = std::make_unique<char[]>(length + 1);
        std::memcpy(block.get(), text, length);
        block[length] = '\0';
        pointers_.push_back(block.get());
        blocks_.push_back(std::move(block));
    }
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<char*> pointers_;
};

bool Terminated(const char* buffer, size_t size) {
    return std::memchr(buffer, '\0', size) != nullptr;
}

bool IsFileCommand(int opcode) {
    return opcode == 0 || opcode == 1 || opcode == 4 || opcode == 5;
}

// What a command line that passed validation must look like.
void CheckAccepted() {
    FUZZ_CHECK(Terminated(options.RawFileName, sizeof options.RawFileName));
    FUZZ_CHECK(Terminated(options.NetworkInterface, sizeof options.NetworkInterface));
    FUZZ_CHECK(options.unique_cmd <= 1);
    FUZZ_CHECK(options.unique_dev_selection <= 1);

    // A command: -l or a command code, and not both; a file command has a name.
    FUZZ_CHECK(options.DeviceList || (options.opcode >= 0 && options.opcode <= 7));
    FUZZ_CHECK(IsFileCommand(options.opcode) == (options.RawFileName[0] != '\0'));
    FUZZ_CHECK(options.DeviceList + (options.opcode >= 0 && options.opcode <= 6) <= 1);
    if (options.overwrite_mac_addr && options.mac_addr_ok)
        FUZZ_CHECK(std::strlen(options.mac_addr) == 12);

    // At most one way of choosing the adapter.
    const int ways = (options.NetworkInterface[0] != '\0') + (options.dev_index != -1) +
                     (options.bus_number != -1 || options.dev_number != -1);
    FUZZ_CHECK(ways <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::StartTool();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testsupport::reset_all_state();
    ArgumentVector args(data, size);
    const int ending =
        fuzz::Ending([&] { tool::parse_options(args.argc(), args.argv(), options); });
    fuzz::RequireEnding("parse_options", ending, {fuzz::kReturned, 1});
    if (ending == fuzz::kReturned) CheckAccepted();
    return 0;
}
