// The status word of a verbose step line: its opening bracket in column 55,
// whatever the line printed before it.
#include <gtest/gtest.h>

#include <string>

#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "tests/support/in_process.h"

namespace {

namespace mt = tv::mtutil;

struct StatusCase {
    const char* title;  // printed with v_print before the status
    const char* field;  // a field of width 12 in the title, or null
    int dots;
    mt::Status status;
    const char* expected;
};

class StatusTest : public testing::TestWithParam<StatusCase> {
protected:
    void SetUp() override {
        testsupport::reset_all_state();
        tv::mtutil::set_verbose(true);
    }
    void TearDown() override { tv::mtutil::set_verbose(false); }
};

TEST_P(StatusTest, BracketStandsInColumn55) {
    const StatusCase& c = GetParam();
    testing::internal::CaptureStdout();
    mt::v_print("%s", c.title);
    if (c.field) mt::note_wide_field(c.field, tv::talvovpd::kFileNameField);
    for (int i = 0; i < c.dots; ++i) mt::Progress();
    mt::print_status(c.status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, StatusTest,
    testing::Values(
        // Dots count like the title.
        StatusCase{"VPD Data: .", nullptr, 2, mt::Status::ok,
                   "VPD Data: ...                                         [ok]\n"},
        StatusCase{"VPD Data: .", nullptr, 0, mt::Status::none,
                   "VPD Data: .                                           [none]\n"},
        // A status on a line of its own after a dot line.
        StatusCase{"Detect EEPROM: .\n", nullptr, 0, mt::Status::failed,
                   "Detect EEPROM: .\n                                                      "
                   "[failed]\n"},
        // A file name wider than its field pushes the word right by as much.
        StatusCase{"Open RAW file image-of-board.raw: ...", "image-of-board.raw", 0, mt::Status::ok,
                   "Open RAW file image-of-board.raw: ...                       [ok]\n"},
        // A line already past column 55 gets the word without blanks.
        StatusCase{"0123456789012345678901234567890123456789012345678901234567: ", nullptr, 0,
                   mt::Status::ok,
                   "0123456789012345678901234567890123456789012345678901234567: [ok]\n"}));

TEST(StatusQuiet, NothingOutsideVerboseMode) {
    testsupport::reset_all_state();
    testing::internal::CaptureStdout();
    mt::v_print("Open device: ...");
    mt::print_status(mt::Status::ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
