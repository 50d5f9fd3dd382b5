// Machine files: any bytes as a machine file. Loading either returns a
// description or throws MachineFileError whose text is one line
// "<file>:<line>: <problem>" naming a line of the file, and it writes
// nothing: afterwards the scratch folder holds the input file alone,
// unchanged.
#include <stdlib.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/sim/machine_file.h"
#include "platform/sim/sim.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

// One folder per process under the temporary folder, removed at exit.
struct Scratch {
    fs::path folder;
    std::string file;
    Scratch() {
        // mkdtemp replaces the six X in place, so the pattern has to be a writable string, and it
        // holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "talvovpd-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) fuzz::Fail(__FILE__, __LINE__, "mkdtemp failed");
        folder = pattern;
        file = (folder / "machine.toml").string();
    }
    ~Scratch() {
        // With an error code remove_all reports a failed removal there instead of throwing out of
        // the destructor.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

// The folder is made on the first call and removed at normal exit. A failed check aborts, which
// skips the destructor, so the folder and the input then stay on disk.
Scratch& TheScratch() {
    static Scratch scratch;
    return scratch;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    // Mode "wb" truncates, so a short input keeps no tail of a longer one before it.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) fuzz::Fail(__FILE__, __LINE__, "cannot write the input file");
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose comes first in the condition so that the file is closed even after a short write; it
    // also reports errors that show up only when the buffer is flushed.
    if (std::fclose(f) != 0 || !ok) fuzz::Fail(__FILE__, __LINE__, "cannot write the input file");
}

std::string ReadFile(const std::string& path) {
    std::string text;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    std::fclose(f);
    return text;
}

// The loop names a stray entry; the count then catches a folder left empty, which the loop alone
// would pass. The contents are compared by length, so zero bytes in the input count too.
void CheckNothingWritten(const Scratch& s, const uint8_t* data, size_t size) {
    int entries = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(s.folder)) {
        ++entries;
        if (e.path() != s.file)
            fuzz::FailFormat(__FILE__, __LINE__, "loading created %s", e.path().c_str());
    }
    FUZZ_CHECK(entries == 1);
    FUZZ_CHECK(ReadFile(s.file) == std::string(reinterpret_cast<const char*>(data), size));
}

// "<file>:<line>: <problem>" on one line, the line inside the file.
void CheckMessage(const std::string& file, const std::string& message, int lines) {
    if (message.find_first_of("\r\n") != std::string::npos)
        fuzz::FailFormat(__FILE__, __LINE__, "message is not one line: \"%s\"", message.c_str());
    // The known path is matched as a whole, since a search for the first colon would go wrong on a
    // path that contains one.
    const std::string prefix = file + ":";
    if (message.compare(0, prefix.size(), prefix) != 0)
        fuzz::FailFormat(__FILE__, __LINE__, "message does not name the file: %s", message.c_str());
    const char* p = message.c_str() + prefix.size();
    char* end = nullptr;
    const long line = std::strtol(p, &end, 10);
    // strtol alone would accept leading spaces or a sign, hence the digit test. For "12: bad
    // value" it stops at ": ", and end[2] is the "b" of the problem; end[2] is read only once both
    // characters before it have matched.
    const bool shaped = end != p && std::isdigit(static_cast<unsigned char>(*p)) &&
                        std::strncmp(end, ": ", 2) == 0 && end[2] != '\0';
    if (!shaped || line < 1 || line > lines)
        fuzz::FailFormat(__FILE__, __LINE__, "message is not <file>:<line 1..%d>: <problem>: %s",
                         lines, message.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietStdout();
    // Creates the folder now, so that a failing mkdtemp stops the run before the first input.
    TheScratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Scratch& s = TheScratch();
    WriteFile(s.file, data, size);
    std::string message;
    bool refused = false;
    try {
        sim::MachineFile::load(s.file);
    } catch (const sim::MachineFileError& e) {
        refused = true;
        message = e.what();
    } catch (const std::exception& e) {
        fuzz::FailFormat(__FILE__, __LINE__, "unexpected exception: %s", e.what());
    }
    // Runs after a refusal as well as after a successful load.
    CheckNothingWritten(s, data, size);
    if (refused) {
        int lines = 1;
        for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
        CheckMessage(s.file, message, lines);
    }
    return 0;
}
