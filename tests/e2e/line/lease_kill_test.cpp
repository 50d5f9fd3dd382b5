// A station with a lease killed (SIGKILL) at random moments while its way to
// the server is cut or hung at random moments, started again each time in
// whatever state the way is, until a run ends by itself. The moments come
// from a seed printed with each round (TALVOLINE_OUTAGE_SEED repeats a run's
// rounds); afterwards the line must hold as after any outage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "tests/e2e/line/outage_fixture.h"
#include "tests/unit/line/line_test_db.h"

namespace linetest {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kPoolSize = 256;
constexpr int kLease = 12;
constexpr int kKills = 2;  // runs killed before the one left to end
// The window the moments fall in: about a run's length on these boards.
constexpr int kWindowMs = 1600;

unsigned base_seed() {
    static const unsigned seed = [] {
        const char* given = std::getenv("TALVOLINE_OUTAGE_SEED");
        if (given != nullptr && *given != '\0') return static_cast<unsigned>(std::stoul(given));
        return static_cast<unsigned>(std::random_device{}());
    }();
    return seed;
}

class LeaseKill : public ::testing::TestWithParam<int> {};

TEST_P(LeaseKill, KilledAtRandomThroughARandomOutageTheLineStillHolds) {
    SKIP_WITHOUT_PG_SERVER();
    const unsigned seed = base_seed() + static_cast<unsigned>(GetParam());
    std::cout << "TALVOLINE_OUTAGE_SEED=" << base_seed() << " round " << GetParam() << " (seed "
              << seed << ")\n";
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto moment = [&](int low, int high) {
        return milliseconds(std::uniform_int_distribution<int>(low, high)(random));
    };

    ProxiedDatabase db;
    LeaseStation st(mixed_boards(4, 1500, 150), db.url(), "s", kLease);
    add_pool(st.pc(), kPoolSize);
    std::vector<std::string> more;
    if (random() % 2 == 0) more.push_back("--lease-always");

    for (int k = 0; k <= kKills; ++k) {
        const std::string out = "run" + std::to_string(k);
        const bool hang = random() % 2 == 0;
        const auto fault_at = moment(0, kWindowMs);
        // The way back some time after the fault, or not during this run.
        const auto back_at =
            random() % 3 == 0 ? milliseconds(-1) : fault_at + moment(0, 2 * kWindowMs);
        const auto kill_at = moment(100, kWindowMs);
        std::cout << "  run " << k << ": " << (hang ? "hang" : "cut") << " at " << fault_at.count()
                  << " ms, back at " << back_at.count() << " ms"
                  << (k < kKills ? ", SIGKILL at " + std::to_string(kill_at.count()) + " ms" : "")
                  << "\n";
        const auto t0 = Clock::now();
        BackgroundRun background(st.pc(), st.program(more), out);
        ASSERT_TRUE(background.started());
        // The events of this run in time order; the run ends by itself after
        // the last kill.
        struct Step {
            milliseconds at;
            int what;  // 0 fault, 1 back, 2 kill
        };
        std::vector<Step> steps = {{fault_at, 0}};
        if (back_at.count() >= 0) steps.push_back({back_at, 1});
        if (k < kKills) steps.push_back({kill_at, 2});
        std::sort(steps.begin(), steps.end(),
                  [](const Step& x, const Step& y) { return x.at < y.at; });
        for (const Step& s : steps) {
            std::this_thread::sleep_until(t0 + s.at);
            if (s.what == 0) hang ? db.proxy().hang() : db.proxy().cut();
            if (s.what == 1) db.proxy().restore();
            if (s.what == 2) {
                background.kill_now();
                break;
            }
        }
        const Finished run = background.wait(std::chrono::seconds(60));
        ASSERT_NE(run.status, -1) << "the run did not end:\n" << run.out << run.err;
        if (k == kKills) {
            // Ended by itself: status 0, or 1 when it had no lease yet to go on with.
            EXPECT_TRUE(run.status == 0 || run.status == 1) << run.out << run.err;
        }
    }
    settle_and_check(db, {&st}, kPoolSize, false);
}

INSTANTIATE_TEST_SUITE_P(Rounds, LeaseKill, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace linetest
