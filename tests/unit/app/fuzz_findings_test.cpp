// Inputs the fuzz targets (tests/fuzz) turned up, each kept here as a unit
// test of the clear error it must end in.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sim/machine_file.h"
#include "platform/sim/sim.h"

namespace {

namespace fs = std::filesystem;

class MachineFileFinding : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "talvovpd-finding-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        file_ = (folder_ / "machine.toml").string();
    }
    void TearDown() override { fs::remove_all(folder_); }

    // The text of the MachineFileError that loading `text` throws.
    std::string Refusal(const std::string& text) {
        std::ofstream(file_, std::ios::binary) << text;
        try {
            sim::MachineFile::load(file_);
        } catch (const sim::MachineFileError& e) {
            return e.what();
        }
        ADD_FAILURE() << "loaded without an error:\n" << text;
        return "";
    }

    fs::path folder_;
    std::string file_;
};

// Lines 1 to 7 of an adapter table; a case adds the keys it is about.
const std::string kAdapter =
    "[[adapter]]\nbus = 1\ndevice = 0\nvendor_id = 0x1F5A\ndevice_id = 0x7A20\nchip_id = 0xB3\n"
    "eeprom_size = 256\n";

struct OneLineCase {
    const char* what;
    std::string text;
    int line;
    std::string ending;  // how the message ends, on the same line
};

// A line break in a quoted key, a string value, a file name or the parser's
// own description of a syntax error came out raw in the message, which then
// spanned two lines of the tool's output.
TEST_F(MachineFileFinding, LineBreaksInTheFileDoNotBreakTheMessage) {
    const OneLineCase cases[] = {
        {"quoted key", "\"a\\nb\" = 1\n", 1, "unknown key 'a?b'"},
        {"syntax error", "e = f\n", 1, "Error while parsing boolean: expected 'false', saw 'f?'"},
        {"literal key", "[host]\n'x\ty' = 1\n", 2, "unknown key 'x?y'"},
        {"bars entry", kAdapter + "bars = [\"x\\r\\ny\"]\n", 8,
         "bars: 'x??y' is not one of mem32, mem64, io, none"},
        {"image file name", kAdapter + "bars = []\neeprom_image = \"\"\"\nno\nsuch/x\"\"\"\n", 9,
         "/no?such/x' cannot be created: no such folder"},
    };
    for (const OneLineCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = Refusal(c.text);
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
        const std::string prefix = file_ + ":" + std::to_string(c.line) + ": ";
        EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
        EXPECT_TRUE(message.ends_with(c.ending)) << message;
    }
}

// Code points such as U+02C2 or U+3001 where the TOML parser (toml++ 3.3.0)
// tests for whitespace reach __builtin_unreachable() in its table lookup.
// The library the tool links comes out of it with the plain syntax error;
// this pins that, in each place the parser tests for whitespace.
TEST_F(MachineFileFinding, NonAsciiWhereWhitespaceIsTestedIsASyntaxError) {
    const std::string modifier = "\xCB\x82";   // U+02C2
    const std::string comma = "\xE3\x80\x81";  // U+3001
    const std::string files[] = {
        modifier,
        comma,
        "a = 1 " + modifier + "\n",
        "a" + modifier + " = 1\n",
        "[host" + modifier + "]\n",
        "a = [1," + modifier + "]\n",
    };
    for (const std::string& text : files) {
        SCOPED_TRACE(text);
        const std::string message = Refusal(text);
        EXPECT_EQ(message.rfind(file_ + ":1: ", 0), 0u) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

}  // namespace
