// Library context: init/finit, the handle check and the last-failure text.
#include <functional>

#include "tests/unit/mtlib/fixtures.h"

namespace mtlib_test {
namespace {

using namespace mtlib;

using ContextTest = FakeTest;

// A second init without a finit in between succeeds and yields the same handle, so callers share
// one context.
TEST_F(ContextTest, InitHandsOutOneHandleWithAnEmptyText) {
    init();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(last_error(handle), "");
    mtlib_handle_t second = nullptr;
    ASSERT_EQ(mtlib_init(&second), MTLIB_OK);
    EXPECT_EQ(second, handle);
}

TEST_F(ContextTest, InitWithNullOutputReturnsParamWithoutText) {
    init();
    mtlib_pci_device dev{};
    // No function was added, so this search fails and leaves a text that the null-output call
    // could disturb.
    ASSERT_EQ(mtlib_get_pci_device(handle, kTalvo2Table, &dev), MTLIB_ERR_NOT_FOUND);
    EXPECT_EQ(mtlib_init(nullptr), MTLIB_ERR_PARAM);
    // Nothing was cleared: the old text is still there.
    EXPECT_EQ(last_error(handle), "Desired PCI device not found");
}

// One scripted answer to the PCI BIOS presence call and the result mtlib_init must give for it.
// The name also becomes part of the test name, so it has to be unique and limited to letters,
// digits and underscores.
struct BiosAnswer {
    const char* name;
    platform::BiosStatus status;
    uint32_t edx;
    int expected;
};

// GoogleTest finds this through the argument's namespace and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const BiosAnswer& a, std::ostream* os) {
    *os << a.name;
}

class PciCheckTest : public FakeTest, public ::testing::WithParamInterface<BiosAnswer> {};

TEST_P(PciCheckTest, InitTrustsOnlyASuccessfulCallWithTheSignature) {
    fake->present_status = GetParam().status;
    fake->present_edx = GetParam().edx;
    // Starts as a non-null junk value, so the null check below passes only if a failed init really
    // clears the output.
    handle = reinterpret_cast<mtlib_handle_t>(0x1234);
    EXPECT_EQ(mtlib_init(&handle), GetParam().expected);
    if (GetParam().expected == MTLIB_OK)
        EXPECT_NE(handle, nullptr);
    else
        EXPECT_EQ(handle, nullptr);
}

// The signature is 'P' (50h) in DL and 'C' (43h) in DH, which makes the low word 4350h. The upper
// half may be zero, but 5043h has the bytes the wrong way round. Carry set or a non-zero AH each
// fails the call even when EDX holds the full signature.
INSTANTIATE_TEST_SUITE_P(
    Answers, PciCheckTest,
    ::testing::Values(BiosAnswer{"present", platform::kBiosOk, 0x20494350, MTLIB_OK},
                      BiosAnswer{"only_low_word_counts", platform::kBiosOk, 0x00004350, MTLIB_OK},
                      BiosAnswer{"carry_set", {true, 0}, 0x20494350, MTLIB_ERR_NO_PCI_BIOS},
                      BiosAnswer{"ah_nonzero", {false, 0x81}, 0x20494350, MTLIB_ERR_NO_PCI_BIOS},
                      BiosAnswer{"bytes_swapped", platform::kBiosOk, 0x5043, MTLIB_ERR_NO_PCI_BIOS},
                      BiosAnswer{"no_signature", platform::kBiosOk, 0, MTLIB_ERR_NO_PCI_BIOS}),
    [](const auto& info) { return std::string(info.param.name); });

// Every public operation, called with the given handle.
std::vector<std::pair<const char*, std::function<int(mtlib_handle_t)>>> all_operations() {
    // Static, because the lambdas use these without capturing them and are called after this
    // function has returned.
    static uint8_t b;
    static uint16_t w;
    static uint32_t d;
    static void* p;
    static const char* text;
    static mtlib_pci_device* list;
    static int count;
    static mtlib_pci_device dev{};
    // Many arguments are wrong on purpose: odd offsets, zero sizes, a null region. The handle must
    // be checked before them, since a misaligned offset would otherwise reach the fatal handler
    // instead of returning MTLIB_ERR_HANDLE.
    return {
        {"finit", [](auto h) { return mtlib_finit(h); }},
        {"list", [](auto h) { return mtlib_get_pci_device_list(h, kTalvo2Table, &list, &count); }},
        {"get", [](auto h) { return mtlib_get_pci_device(h, kTalvo2Table, &dev); }},
        {"text", [](auto h) { return mtlib_get_last_error_msg(h, &text); }},
        {"open", [](auto h) { return mtlib_open_pci_device(h, &dev, 0, 0, 2); }},
        {"close", [](auto h) { return mtlib_close_pci_device(h); }},
        {"in8", [](auto h) { return mtlib_in8(h, 0, &b); }},
        {"in16", [](auto h) { return mtlib_in16(h, 0, &w); }},
        {"in32", [](auto h) { return mtlib_in32(h, 0, &d); }},
        {"out8", [](auto h) { return mtlib_out8(h, 0, 0); }},
        {"out16", [](auto h) { return mtlib_out16(h, 0, 0); }},
        {"out32", [](auto h) { return mtlib_out32(h, 0, 0); }},
        {"cfg_r8", [](auto h) { return mtlib_read_pci_cfg_byte(h, 1, &b); }},
        {"cfg_r16_odd", [](auto h) { return mtlib_read_pci_cfg_word(h, 1, &w); }},
        {"cfg_r32_odd", [](auto h) { return mtlib_read_pci_cfg_dword(h, 2, &d); }},
        {"cfg_w8", [](auto h) { return mtlib_write_pci_cfg_byte(h, 0, 0); }},
        {"cfg_w16_odd", [](auto h) { return mtlib_write_pci_cfg_word(h, 1, 0); }},
        {"cfg_w32_odd", [](auto h) { return mtlib_write_pci_cfg_dword(h, 2, 0); }},
        {"map", [](auto h) { return mtlib_map_phys_mem(h, 0, 0, &p); }},
        {"unmap", [](auto h) { return mtlib_unmap_phys_mem(h, nullptr, 0); }},
        {"alloc", [](auto h) { return mtlib_alloc_sys_mem(h, 0, &p); }},
        {"free", [](auto h) { return mtlib_free_sys_mem(h, &p); }},
        {"v2p", [](auto h) { return mtlib_virt_to_phys(h, &p, &d); }},
        {"p2v", [](auto h) { return mtlib_phys_to_virt(h, &p, &p); }},
    };
}

TEST_F(ContextTest, ForeignHandleIsRefusedByEveryOperationWithoutTouchingTheText) {
    init();
    mtlib_pci_device dev{};
    // Leaves a known text behind, so the check after the loop can tell whether a refused call
    // changed it.
    ASSERT_EQ(mtlib_get_pci_device(handle, kTalvo2Table, &dev), MTLIB_ERR_NOT_FOUND);
    const size_t accesses = fake->log.size();
    int foreign_ctx = 0;
    // Tries both a null handle and a valid address that is not the library's context, so a plain
    // null check would not be enough to pass.
    for (auto* foreign : {static_cast<void*>(nullptr), static_cast<void*>(&foreign_ctx)})
        for (const auto& [name, call] : all_operations())
            EXPECT_EQ(call(foreign), MTLIB_ERR_HANDLE) << name;
    EXPECT_EQ(last_error(handle), "Desired PCI device not found");
    EXPECT_EQ(fake->log.size(), accesses) << "a refused call reached the platform";
}

TEST_F(ContextTest, TextStaysUntilTheNextFailureThatSetsOne) {
    init();
    // The pointer is fetched once and kept. Later failures must show through it without another
    // call, which proves that it points at the context's own buffer.
    const char* first = nullptr;
    ASSERT_EQ(mtlib_get_last_error_msg(handle, &first), MTLIB_OK);
    mtlib_pci_device dev{};
    EXPECT_EQ(mtlib_get_pci_device(handle, kTalvo2Table, &dev), MTLIB_ERR_NOT_FOUND);
    EXPECT_STREQ(first, "Desired PCI device not found") << "the text is the context's, not a copy";
    uint8_t value = 0;
    // A successful call in between must not clear the text.
    EXPECT_EQ(mtlib_read_pci_cfg_byte(handle, 0, &value), MTLIB_OK);
    EXPECT_EQ(mtlib_get_last_error_msg(nullptr, &first), MTLIB_ERR_HANDLE);  // sets no text
    EXPECT_STREQ(first, "Desired PCI device not found");
    EXPECT_EQ(mtlib_in8(handle, 0, &value), MTLIB_ERR_NOT_OPEN);
    EXPECT_STREQ(first, "No device opened");
    EXPECT_EQ(mtlib_get_last_error_msg(handle, nullptr), MTLIB_ERR_PARAM);
    EXPECT_STREQ(first, "No device opened") << "a null output sets no text";
    // Finit empties the text in place, so the old pointer now reads as an empty string.
    ASSERT_EQ(mtlib_finit(handle), MTLIB_OK);
    EXPECT_STREQ(first, "");
}

TEST_F(ContextTest, FinitTwiceSucceedsAndTheOldHandleStillPassesTheHandleCheck) {
    add_function(0x0100);
    init();
    const mtlib_pci_device dev = record(0x0100);
    ASSERT_EQ(mtlib_open_pci_device(handle, &dev, 0, 0, MTLIB_OPEN_NO_PEX_CFG), MTLIB_OK);
    EXPECT_EQ(mtlib_finit(handle), MTLIB_OK);
    EXPECT_EQ(fake->unmapped_regions, 1) << "finit closes the open device";
    // The second finit finds no open device and still succeeds, because the handle stays
    // recognised after the first.
    EXPECT_EQ(mtlib_finit(handle), MTLIB_OK);
    uint8_t value = 0;
    // MTLIB_ERR_NOT_OPEN rather than MTLIB_ERR_HANDLE shows that the call got past the handle
    // check.
    EXPECT_EQ(mtlib_in8(handle, 0x11B, &value), MTLIB_ERR_NOT_OPEN);
}

TEST_F(ContextTest, RepeatedInitClosesTheOpenDeviceFirst) {
    add_function(0x0100);
    init();
    const mtlib_pci_device dev = record(0x0100);
    ASSERT_EQ(mtlib_open_pci_device(handle, &dev, 0, 0, MTLIB_OPEN_NO_PEX_CFG), MTLIB_OK);
    // Cleared so that the reset write looked for below can only come from the repeated init, not
    // from opening the device.
    fake->log.clear();
    ASSERT_EQ(mtlib_init(&handle), MTLIB_OK);
    EXPECT_TRUE(fake->saw("reg.w8 0004 01")) << "closing resets the adapter";
    EXPECT_EQ(fake->unmapped_regions, 1);
    uint8_t value = 0;
    // The handle is usable again, but the device opened before the second init is gone and has to
    // be opened anew.
    EXPECT_EQ(mtlib_in8(handle, 0x11B, &value), MTLIB_ERR_NOT_OPEN);
    EXPECT_FALSE(fake->saw("stray"));
}

}  // namespace
}  // namespace mtlib_test
