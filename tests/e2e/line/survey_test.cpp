// The survey of a station with more adapters than one process's mapping
// table could peek at: every adapter read right, in slot order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/e2e/line/line_fixture.h"

namespace linetest {
namespace {

using talvoline::format_mac;

TEST(LineSurvey, EveryAdapterOfALargeStationIsReadRight) {
    constexpr int kBoards = 30;  // three peeks each: 90 mappings in one process
    Station st(mixed_boards(kBoards));
    // Each board shows an address of its own: its EEPROM as the tool programs it.
    for (int i = 0; i < kBoards; ++i) {
        const talvoline::Mac mac = kPoolFirst + 0x10 * static_cast<talvoline::Mac>(i);
        testsupport::write_file(st.dir() / st.boards()[i].eeprom_image, st.programmed(i, mac));
    }
    // No pool: every board is surveyed and left untouched.
    auto r = st.line({"program", "master.raw", "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<nlohmann::json> boards;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        auto e = nlohmann::json::parse(line);
        if (e["event"] == "board") boards.push_back(e);
    }
    ASSERT_EQ(boards.size(), static_cast<size_t>(kBoards)) << r.out;
    for (int i = 0; i < kBoards; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(boards[i]["slot"], st.slot(i));
        EXPECT_EQ(boards[i]["chip"], i % 2 == 0 ? "Talvo2" : "TalvoMX");
        EXPECT_EQ(boards[i]["ports"], st.boards()[i].ports);
        EXPECT_EQ(boards[i]["mac"], format_mac(kPoolFirst + 0x10 * static_cast<talvoline::Mac>(i)));
    }
    EXPECT_TRUE(st.records().empty());
}

}  // namespace
}  // namespace linetest
