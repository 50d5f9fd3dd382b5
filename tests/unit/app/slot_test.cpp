// The PCI address pattern of -s: what each form selects, and the forms that
// are refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/slot.h"

namespace {

using tv::slot::parse_slot;
using tv::slot::slot_matches;
using tv::slot::SlotPattern;

// Equality of optionals is strict: an expected any matches only a field that parse_slot left
// unset, so a field parsed as 0 would fail the check.
constexpr std::nullopt_t any = std::nullopt;

struct Accepted {
    std::string text;
    std::optional<uint32_t> domain, bus, device, function;
};

// Where a number lands depends on the separators around it: with no colon it is the device, before
// a single colon the bus, and before the first of two colons the domain. So "3" sets the device,
// "1:3" bus 1 and device 3, and "5::" domain 5.
TEST(SlotPattern, EachFormFillsItsFields) {
    const std::vector<Accepted> cases = {
        {"01:00.0", any, 0x01, 0x00, 0},
        {"0000:02:1f.7", 0, 0x02, 0x1F, 7},
        {"7fffffff:ff:1F.7", 0x7FFFFFFF, 0xFF, 0x1F, 7},
        {"1:", any, 1, any, any},
        {"1:3", any, 1, 3, any},
        {"3", any, any, 3, any},
        {"3.", any, any, 3, any},
        {".1", any, any, any, 1},
        {":.2", any, any, any, 2},
        {"::", any, any, any, any},
        {"5::", 5, any, any, any},
        {"*:*:*.*", any, any, any, any},
        {"*:0a:*.3", any, 0x0A, any, 3},
        {"", any, any, any, any},
        {"0000000000a:", any, 0x0A, any, any},  // leading zeros are no overflow
    };
    for (const auto& c : cases) {
        const std::optional<SlotPattern> p = parse_slot(c.text);
        // The check has to be fatal, because the lines below dereference p.
        ASSERT_TRUE(p.has_value()) << '"' << c.text << '"';
        EXPECT_EQ(p->domain, c.domain) << c.text;
        EXPECT_EQ(p->bus, c.bus) << c.text;
        EXPECT_EQ(p->device, c.device) << c.text;
        EXPECT_EQ(p->function, c.function) << c.text;
    }
}

// The value decides, not the number of digits: sixteen f digits exceed the range, while the eleven
// digits of "0000000000a:" are accepted above as bus 0x0A.
TEST(SlotPattern, MalformedAndOutOfRangeAreRefused) {
    for (const char* text : {
             "100:00.0",    // bus past ff
             "01:20.0",     // device past 1f
             "01:00.8",     // function past 7
             "80000000::",  // domain past 7fffffff
             "1:2:3:4",     // a third colon lands in the bus
             "0x1:",        // no prefix
             "-1:",         // no sign
             " 1:",         // no blanks
             "01:00.0 ",    //
             "g",           //
             "01:00.0.1",   // a second dot lands in the function
             "**",          //
             "ffffffffffffffff:",
         }) {
        EXPECT_FALSE(parse_slot(text).has_value()) << '"' << text << '"';
    }
}

TEST(SlotPattern, MatchComparesOnlyTheGivenFields) {
    struct Case {
        const char* text;
        uint32_t domain, bus, device, function;
        bool match;
    };
    // "01:00.0" matches in domain 3 because its domain is unset, while "0000:01:00.0" asks for
    // domain 0 and does not. "1:" against bus 0x10 shows that numbers are compared, not leading
    // text.
    const std::vector<Case> cases = {
        {"01:00.0", 0, 1, 0, 0, true},
        {"01:00.0", 0, 1, 0, 1, false},
        {"01:00.0", 0, 2, 0, 0, false},
        {"01:00.0", 3, 1, 0, 0, true},
        {"0000:01:00.0", 3, 1, 0, 0, false},
        {"1:", 0, 1, 5, 3, true},
        {"1:", 0, 0x10, 0, 0, false},
        {"3", 0, 9, 3, 0, true},
        {"3", 0, 3, 0, 0, false},
        {".1", 0, 4, 2, 1, true},
        {".1", 0, 4, 2, 0, false},
        {"", 1, 0xFF, 0x1F, 7, true},
    };
    for (const auto& c : cases) {
        const std::optional<SlotPattern> p = parse_slot(c.text);
        ASSERT_TRUE(p.has_value()) << c.text;
        // A failure prints the numbers in decimal, so bus 0x10 appears as 16, unlike the
        // hexadecimal pattern text.
        EXPECT_EQ(slot_matches(*p, c.domain, c.bus, c.device, c.function), c.match)
            << c.text << " against " << c.domain << ':' << c.bus << ':' << c.device << '.'
            << c.function;
    }
}

}  // namespace
