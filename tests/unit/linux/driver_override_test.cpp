// Kernel drivers are kept off a claimed function through its driver_override
// for as long as the claim lasts, and what was there comes back on every way
// the backend sees the run end.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/fake_sysfs.h"

namespace linuxtest {
namespace {

class DriverOverride : public testing::Test {
protected:
    void start(const std::string& override_text) {
        sysfs.add(adapter);
        std::ofstream(sysfs.dir(adapter) / "driver_override") << override_text;
        host = make_host(sysfs, lines);
    }
    bool claim() {
        std::string why;
        return host->claim_device(word_of(adapter), why);
    }
    std::string override_text() const { return sysfs.text(adapter, "driver_override"); }

    FakeSysfs sysfs;
    FakeFunction adapter;
    std::vector<std::string> lines;
    std::unique_ptr<platform::Platform> host;
};

TEST_F(DriverOverride, HeldWhileClaimedAndPutBackOnEveryEnding) {
    struct Case {
        const char* before;    // what the file held before the run
        const char* restored;  // what is written back ("\n" clears)
    } cases[] = {
        {"(null)\n", "\n"},
        {"vfio-pci\n", "vfio-pci\n"},
        {"talvovpd\n", "\n"},  // left by a run that was killed
    };
    enum Ending { kRelease, kBackendGone, kRestoreRoutine };
    for (const auto& c : cases) {
        for (Ending ending : {kRelease, kBackendGone, kRestoreRoutine}) {
            SCOPED_TRACE(std::string(c.before) + " ending " + std::to_string(ending));
            start(c.before);
            ASSERT_TRUE(claim());
            EXPECT_EQ(override_text(), "talvovpd\n");
            if (ending == kRelease) host->release_device(word_of(adapter));
            if (ending == kBackendGone) host.reset();
            if (ending == kRestoreRoutine) {
                // The tool's exit paths, with the adapter still open.
                host->restore_host_state();
                EXPECT_EQ(override_text(), c.restored);
                // Idempotent: a second call, or the release after it, leaves
                // the restored text alone.
                std::ofstream(sysfs.dir(adapter) / "driver_override") << "someone-else\n";
                host->restore_host_state();
                host->release_device(word_of(adapter));
                EXPECT_EQ(override_text(), "someone-else\n");
                continue;
            }
            EXPECT_EQ(override_text(), c.restored);
            host.reset();
            EXPECT_EQ(override_text(), c.restored);
        }
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(DriverOverride, ABoundFunctionIsLeftAlone) {
    adapter.driver = "talvonet";
    start("(null)\n");
    ASSERT_TRUE(claim());
    EXPECT_EQ(override_text(), "(null)\n");
}

// Without a held override the claim is refused (the run does not start)
// unless TALVOVPD_UNGUARDED=1 says to go on.
TEST_F(DriverOverride, AMissingFileStopsTheRunUnlessTheUserAllowsIt) {
    sysfs.add(adapter);
    std::filesystem::remove(sysfs.dir(adapter) / "driver_override");
    for (const char* unguarded : {static_cast<const char*>(nullptr), "0", "1"}) {
        SCOPED_TRACE(unguarded ? unguarded : "unset");
        if (unguarded)
            setenv("TALVOVPD_UNGUARDED", unguarded, 1);
        else
            unsetenv("TALVOVPD_UNGUARDED");
        lines.clear();
        host = make_host(sysfs, lines);
        std::string why;
        const bool claimed = host->claim_device(word_of(adapter), why);
        EXPECT_EQ(claimed, unguarded != nullptr && unguarded[0] == '1') << why;
        if (!claimed) {
            EXPECT_NE(why.find("set TALVOVPD_UNGUARDED=1 to run without that guard"),
                      std::string::npos)
                << why;
        }
        EXPECT_TRUE(said(lines, {"cannot keep kernel drivers off 0000:01:00.0"}));
        EXPECT_FALSE(std::filesystem::exists(sysfs.dir(adapter) / "driver_override"));
        host.reset();
    }
    unsetenv("TALVOVPD_UNGUARDED");
}

}  // namespace
}  // namespace linuxtest
