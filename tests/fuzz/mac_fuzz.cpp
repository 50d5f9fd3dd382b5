// The MAC patch over arbitrary images and -M texts, and the two helpers it
// is built on. The patch either returns with every MAC record of the image
// holding its derived address, or ends with the tool's Error (status 1:
// wrong format 1, bad hex 4, end of address range 63) or a VPD refusal (67,
// 68).
//
// Input: byte 0 holds RawLen (bits 0-2, an index into kRawLengths), two
// ports (bit 3), mac_addr_ok = 0 (bit 4) and verbose mode (bit 5); byte 1
// is the digit count for ParseHexString (signed); bytes 2..17 are mac_addr
// as it stands in memory (not necessarily terminated); bytes 18..23 are an
// address for IncMacAddress; the rest is the image.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/in_process.h"

namespace {

namespace mt = tv::mtutil;
namespace tool = tv::talvovpd;
using Bytes = std::vector<uint8_t>;

// The parts of the run's state the cases work on.
tv::talvovpd::Options& options = tv::talvovpd::state.options;
tv::talvovpd::Adapter& adapter = tv::talvovpd::state.adapter;
tv::talvovpd::Eeprom& eeprom = tv::talvovpd::state.eeprom;

// The EEPROM sizes, and lengths a caller might claim beyond them.
constexpr int32_t kRawLengths[] = {256, 512, 1024, 2048, 0, 300, 4096, -1};
constexpr int kMacLength = 6;

uint32_t Low24(const uint8_t* address) {
    return static_cast<uint32_t>(address[3] << 16 | address[4] << 8 | address[5]);
}

bool IsHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool IsSpace(char c) {
    return c != '\0' && std::isspace(static_cast<unsigned char>(c)) != 0;
}

// ParseHexString on a terminated `text` held in a block of exactly its size,
// into a block of exactly digits / 2 bytes.
void CheckParseHex(const char* source, int digits) {
    const size_t length = std::strlen(source);
    auto text = std::make_unique<char[]>(length + 1);
    std::memcpy(text.get(), source, length + 1);
    const size_t room = digits > 0 ? static_cast<size_t>(digits / 2) : 0;
    auto bytes = std::make_unique<uint8_t[]>(room);
    const int rc = mt::ParseHexString(text.get(), bytes.get(), digits);

    int expected = 0;
    if (digits < 0 || static_cast<size_t>(digits) > length) expected = -1;
    for (int i = 0; expected == 0 && i < digits; ++i)
        if (!IsHex(text[i])) expected = -1;
    for (size_t i = static_cast<size_t>(std::max(digits, 0)); expected == 0 && i < length; ++i)
        if (!IsSpace(text[i])) expected = -2;
    FUZZ_CHECK(rc == expected);
    if (rc != 0) return;
    for (size_t i = 0; i < room; ++i) {
        const char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
        FUZZ_CHECK(bytes[i] == std::strtoul(pair, nullptr, 16));
    }
}

void CheckIncrement(const uint8_t* source) {
    auto address = std::make_unique<uint8_t[]>(kMacLength);
    std::memcpy(address.get(), source, kMacLength);
    const int rc = mt::IncMacAddress(address.get());
    FUZZ_CHECK(std::memcmp(address.get(), source, 3) == 0);
    if (Low24(source) == 0xFFFFFF) {
        FUZZ_CHECK(rc == -1 && std::memcmp(address.get(), source, kMacLength) == 0);
    } else {
        FUZZ_CHECK(rc == 0 && Low24(address.get()) == Low24(source) + 1);
    }
}

// The address record `part` of MAC address `index` must hold, as 4 bytes.
void ExpectedValue(const uint8_t* base, int index, int part, uint8_t* out) {
    uint8_t mac[kMacLength];
    std::memcpy(mac, base, kMacLength);
    const uint32_t low = Low24(base) + static_cast<uint32_t>(adapter.mac_num > 1 ? index : 0);
    mac[3] = static_cast<uint8_t>(low >> 16);
    mac[4] = static_cast<uint8_t>(low >> 8);
    mac[5] = static_cast<uint8_t>(low);
    const uint8_t second[4] = {mac[4], mac[5], 0, 0};
    std::memcpy(out, part == 0 ? mac : second, 4);
}

// Behind the VPD area, the patch changes only the values of MAC records that
// lie inside the image, each to its derived address.
void CheckRecords(const Bytes& before, const uint8_t* base) {
    const int32_t end = eeprom.RawLen < 0 ? 0 : std::min<int32_t>(eeprom.RawLen, tool::kBufferSize);
    const uint8_t* after = eeprom.RawDataBuffer;
    for (int off = mt::kVpdAreaEnd; off < tool::kBufferSize; off += mt::kRecordSize) {
        const mt::MacRecord* record = nullptr;
        if (off < end && before[off] == mt::kRecordMarker)
            record = tv::image::find_mac_record(tv::image::record_address(&before[off]));
        const int same = record ? 4 : mt::kRecordSize;
        FUZZ_CHECK(std::memcmp(after + off, &before[off], same) == 0);
        if (!record) continue;
        uint8_t value[4];
        ExpectedValue(base, record->mac, record->part, value);
        FUZZ_CHECK(std::memcmp(after + off + 4, value, 4) == 0);
    }
}

void CheckPatchMac() {
    const Bytes before(eeprom.RawDataBuffer, eeprom.RawDataBuffer + tool::kBufferSize);
    const bool terminated = std::memchr(options.mac_addr, '\0', sizeof options.mac_addr) != nullptr;
    const bool usable = options.mac_addr_ok != 0 && terminated;
    const int ending = fuzz::Ending([] { tool::PatchMacAddress(options, adapter, eeprom); });
    fuzz::RequireEnding("PatchMacAddress", ending, {fuzz::kReturned, 1, 67, 68});
    if (!usable) FUZZ_CHECK(ending == 1);
    if (ending != fuzz::kReturned) return;

    uint8_t base[kMacLength];
    FUZZ_CHECK(mt::ParseHexString(options.mac_addr, base, 2 * kMacLength) == 0);
    FUZZ_CHECK(adapter.mac_num == 1 || Low24(base) + 2 <= 0xFFFFFF);
    CheckRecords(before, base);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::StartTool();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testsupport::reset_all_state();
    fuzz::Input in(data, size);
    const uint8_t control = in.Byte();
    const int digits = static_cast<int8_t>(in.Byte());
    in.Take(reinterpret_cast<uint8_t*>(options.mac_addr), sizeof options.mac_addr);
    uint8_t address[kMacLength];
    in.Take(address, sizeof address);
    eeprom.RawLen = kRawLengths[control & 7];
    adapter.mac_num = (control & 8) ? 2 : 1;
    options.mac_addr_ok = (control & 16) ? 0 : 1;
    tv::mtutil::set_verbose((control & 32) != 0);
    const int32_t filled = std::clamp<int32_t>(eeprom.RawLen, 0, tool::kBufferSize);
    in.Take(eeprom.RawDataBuffer, static_cast<size_t>(filled));

    char text[sizeof options.mac_addr + 1] = {};
    std::memcpy(text, options.mac_addr, sizeof options.mac_addr);
    CheckParseHex(text, digits);
    CheckIncrement(address);
    CheckPatchMac();
    return 0;
}
