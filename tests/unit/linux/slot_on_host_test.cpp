// The tool's -s on the Linux host: over a fake tree of three adapters, the
// run changes files of the function at the address and of no other, and an
// address that matches none or several changes nothing at all.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/fake_sysfs.h"
#include "tests/support/in_process.h"

namespace linuxtest {
namespace {

const FakeFunction kA;  // 01:00.0
const FakeFunction kB{.bus = 2, .bars = {{0, 0xFD000000, 0x4000, false}, {2, 0xD000, 0x100, true}}};
const FakeFunction kC{
    .bus = 2, .function = 1, .bars = {{0, 0xFC000000, 0x4000, false}, {2, 0xC000, 0x100, true}}};

class SlotOnHost : public testing::Test {
protected:
    void SetUp() override {
        for (const auto& f : {kA, kB, kC}) sysfs.add(f);
    }
    void TearDown() override { testsupport::reset_all_state(); }

    // Runs the tool with `args`; returns its exit status and keeps its
    // standard error in `err`.
    int run(const std::vector<std::string>& args) {
        testsupport::reset_all_state();
        platform::install(make_host(sysfs, lines));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = testsupport::run_main(args);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return status;
    }

    // The functions (DDDD:BB:DD.F) of which some file changed since `before`.
    std::set<std::string> changed(const std::map<std::string, std::vector<uint8_t>>& before) {
        std::set<std::string> names;
        const std::string devices = "bus/pci/devices/";
        for (const auto& [path, bytes] : sysfs.snapshot()) {
            auto it = before.find(path);
            if (it != before.end() && it->second == bytes) continue;
            names.insert(path.rfind(devices, 0) == 0 ? path.substr(devices.size(), 12) : path);
        }
        return names;
    }

    FakeSysfs sysfs;
    std::vector<std::string> lines;
    std::string out, err;
};

TEST_F(SlotOnHost, OnlyTheFunctionAtTheAddressIsTouched) {
    // The fake register files hold no EEPROM: the run opens the adapter and
    // fails in sizing, after the writes of the open.
    for (const auto& [slot, function] :
         std::vector<std::pair<std::string, std::string>>{{"02:00.1", "0000:02:00.1"},
                                                          {"0000:01:00.0", "0000:01:00.0"},
                                                          {"2:0.0", "0000:02:00.0"}}) {
        SCOPED_TRACE(slot);
        auto before = sysfs.snapshot();
        EXPECT_EQ(run({"-a", "-s", slot}), 1);
        EXPECT_EQ(err, "ERROR 003: TWSI bus error\n\n");
        EXPECT_EQ(changed(before), std::set<std::string>{function});
    }
}

TEST_F(SlotOnHost, NoneOrSeveralMatchingChangeNothing) {
    struct Case {
        std::string slot;
        std::string err;
    };
    for (const auto& c : std::vector<Case>{
             {"03:00.0", "ERROR 041: Network Interface not found\n\n"},
             {"0001:01:00.0", "ERROR 041: Network Interface not found\n\n"},
             {"2:", "ERROR 045: More than one matching network interface found\n\n"},
         }) {
        SCOPED_TRACE(c.slot);
        auto before = sysfs.snapshot();
        EXPECT_EQ(run({"-a", "-s", c.slot}), 1);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(changed(before), std::set<std::string>{});
    }
    EXPECT_EQ(out,
              "\nThese network interfaces match the selection:\n"
              "   0000:02:00.0\n   0000:02:00.1\n\n");
}

}  // namespace
}  // namespace linuxtest
