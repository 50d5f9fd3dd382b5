// Exclusive use of a function on the host: a second claim of a function that
// is held fails at once and names it; a released function can be claimed.
#include "platform/linux/device_claims.h"

#include <gtest/gtest.h>

#include "tests/support/machine_builder.h"

namespace {

using namespace linux_host;

TEST(DeviceClaims, SecondClaimOfAHeldFunctionFails) {
    testsupport::TempDir dir;
    PciFunction function;
    function.sysfs.name = "0000:01:00.0";
    function.sysfs.dir = dir.path();
    function.sysfs.bus_devfn = 0x0100;
    testsupport::write_file(dir / "config", std::vector<uint8_t>(256, 0));

    DeviceClaims first, second;
    std::string why;
    EXPECT_TRUE(first.claim(function, why));
    EXPECT_TRUE(first.claim(function, why));  // holding it already
    EXPECT_FALSE(second.claim(function, why));
    EXPECT_EQ(why,
              "adapter 0000:01:00.0 is in use by another run of the tool (its configuration file "
              "is locked)");
    first.release(0x0100);
    EXPECT_TRUE(second.claim(function, why));
    // A function without a configuration file is not locked.
    function.sysfs.dir = dir / "missing";
    EXPECT_TRUE(first.claim(function, why));
}

}  // namespace
