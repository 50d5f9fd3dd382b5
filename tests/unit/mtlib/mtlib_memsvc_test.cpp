// The memory services: argument checks in their order, then "not supported".
#include <functional>

#include "tests/unit/mtlib/fixtures.h"

namespace mtlib_test {
namespace {

using namespace mtlib;

// Puts each memory service through one table and three shared tests: a null pointer, no open
// device, and an open device. A row's call gives the service a common signature, and its two flags
// tell the tests which answer to expect. Together the tests pin the order of the checks: pointer
// first, then the open device, then support.
struct Service {
    const char* name;
    // Called with valid pointers (`ok`) or with the first checked pointer null.
    std::function<int(mtlib_handle_t, bool ok, void** out)> call;
    bool checks_pointer;
    bool clears_output;
};

const Service kServices[] = {
    {"map",
     [](auto h, bool ok, void** out) {
         return mtlib_map_phys_mem(h, 0x1000, 0x1000, ok ? out : nullptr);
     },
     true, true},
    {"unmap", [](auto h, bool, void**) { return mtlib_unmap_phys_mem(h, nullptr, 0x1000); }, false,
     false},
    {"alloc",
     [](auto h, bool ok, void** out) { return mtlib_alloc_sys_mem(h, 0x1000, ok ? out : nullptr); },
     true, true},
    {"free", [](auto h, bool ok, void** out) { return mtlib_free_sys_mem(h, ok ? out : nullptr); },
     true, false},
    {"virt_to_phys_virt",
     [](auto h, bool ok, void** out) {
         uint32_t phys = 0;
         // Only the pointer named by the row is nulled. The other stays valid, so a refusal can
         // come from one check alone.
         return mtlib_virt_to_phys(h, ok ? out : nullptr, &phys);
     },
     true, false},
    {"virt_to_phys_phys",
     [](auto h, bool ok, void** out) {
         uint32_t phys = 0;
         return mtlib_virt_to_phys(h, out, ok ? &phys : nullptr);
     },
     true, false},
    {"phys_to_virt_phys",
     [](auto h, bool ok, void** out) { return mtlib_phys_to_virt(h, ok ? out : nullptr, out); },
     true, false},
    {"phys_to_virt_virt",
     [](auto h, bool ok, void** out) { return mtlib_phys_to_virt(h, out, ok ? out : nullptr); },
     true, false},
};

class MemSvcTest : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        add_function(0x0100);
        init();
    }
    void open() {
        const mtlib_pci_device dev = record(0x0100);
        ASSERT_EQ(mtlib_open_pci_device(handle, &dev, 0, 0, MTLIB_OPEN_NO_PEX_CFG), MTLIB_OK);
    }
};

TEST_F(MemSvcTest, NullPointersComeBeforeTheOpenCheck) {
    for (const auto& s : kServices) {
        void* out = &out;
        // unmap gets a null address in every test and still answers "not open", so its row expects
        // no pointer error.
        const int expected = s.checks_pointer ? MTLIB_ERR_PARAM : MTLIB_ERR_NOT_OPEN;
        EXPECT_EQ(s.call(handle, false, &out), expected) << s.name;
        EXPECT_EQ(last_error(handle),
                  s.checks_pointer ? "At least one invalid function parameter" : "No device opened")
            << s.name;
    }
}

TEST_F(MemSvcTest, WithoutAnOpenDeviceTheyReturn13AndLeaveTheOutputAlone) {
    for (const auto& s : kServices) {
        int marker = 0;
        void* out = &marker;
        EXPECT_EQ(s.call(handle, true, &out), MTLIB_ERR_NOT_OPEN) << s.name;
        // The address of marker is a recognisable value, so a service that wrote to its output,
        // even a null, would show here.
        EXPECT_EQ(out, &marker) << s.name;
        EXPECT_EQ(last_error(handle), "No device opened");
    }
}

TEST_F(MemSvcTest, WithAnOpenDeviceTheyReturn3AndMapAndAllocClearTheirOutput) {
    open();
    for (const auto& s : kServices) {
        int marker = 0;
        void* out = &marker;
        EXPECT_EQ(s.call(handle, true, &out), MTLIB_ERR_NOT_SUPPORTED) << s.name;
        // The comparison works both ways: map must leave null, while free must leave the pointer
        // as it was.
        EXPECT_EQ(out == nullptr, s.clears_output) << s.name;
        EXPECT_EQ(last_error(handle), "Function not yet supported on this system");
    }
}

}  // namespace
}  // namespace mtlib_test
