// Adapter naming and search: interface names "<chip name>#<n>" from the chip
// identifier, the adapter table, and the search for a selected adapter.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "app/mtutil.h"

namespace tv::mtutil {
namespace {

constexpr int kChipNames = 7;
constexpr const char* kNames[kChipNames] = {"Corvane", "Talvo",   "Talvo2", "TalvoMXU",
                                            "TalvoMX", "TalvoLT", "Unknown"};

// Maps a chip identifier to its place in kNames, which also picks the adapter's counter.
// Identifiers that share a name share the numbering: chips 0xB0 and 0xB2 become Talvo#1 and
// Talvo#2. Unlisted identifiers fall to the last entry.
int chip_index(uint8_t chip_id) {
    switch (chip_id) {
        case 0x0A:
            return 0;
        case 0xB0:
        case 0xB1:
        case 0xB2:
            return 1;
        case 0xB3:
            return 2;
        case 0xB4:
            return 3;
        case 0xB6:
            return 4;
        case 0xB7:
            return 5;
        default:
            return 6;
    }
}

constexpr int kNameBuffer = 32;

// Upper-cases `text` into `out`. False when it does not fit (then it can
// never equal an interface name, which is at most 31 characters).
bool to_upper(const char* text, char (&out)[kNameBuffer]) {
    size_t n = std::strlen(text);
    if (n >= kNameBuffer) return false;
    // Runs to n inclusive so that the terminating zero is copied too.
    for (size_t i = 0; i <= n; ++i) {
        char c = text[i];
        out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return true;
}

// One matching criterion is enough, so a caller must give the unused ones values that no adapter
// has; an index of 0 would match the first entry.
bool matches(int i, const mtlib::mtlib_pci_device& record, const char* interface_name,
             const char* name, int bus, int device, int index) {
    return cmp_chip_name(name, interface_name) == 0 ||
           (record.bus == bus && record.device == device) || i == index;
}

}  // namespace

const char* chip_name(uint8_t chip_id) {
    return kNames[chip_index(chip_id)];
}

// Compares without regard to ASCII case. A name too long for the buffer gives 1, so only zero or
// non-zero has a meaning for equality.
int cmp_chip_name(const char* first, const char* second) {
    char a[kNameBuffer], b[kNameBuffer];
    if (!to_upper(first, a) || !to_upper(second, b)) return 1;
    return std::strcmp(a, b);
}

// With a null name it prints the table of all adapters that open and returns -1. Otherwise it
// returns the list index of the first match, or -1.
int mt_search_device(mtlib::mtlib_handle_t handle, const mtlib::mtlib_pci_device* list, int count,
                     const char* name, int bus, int device, int index) {
    int counters[kChipNames] = {};
    if (name == nullptr) {
        std::printf("Index |   Chip Name   | PCI Bus | PCI Device | Vendor-ID | Device-ID\n");
        std::printf("--------------------------------------------------------------------\n");
    }
    for (int i = 0; i < count; ++i) {
        const mtlib::mtlib_pci_device& record = list[i];
        // An adapter that can't be opened gets no number, but still uses up its list index.
        if (mtlib::mtlib_open_pci_device(handle, &record, 0, 0, mtlib::MTLIB_OPEN_NO_PEX_CFG) != 0)
            continue;
        uint8_t chip_id = 0;
        mtlib::mtlib_in8(handle, 0x11B, &chip_id);
        int k = chip_index(chip_id);
        char interface_name[kNameBuffer];
        std::snprintf(interface_name, sizeof interface_name, "%s#%i", kNames[k], ++counters[k]);
        // Closed before the match is tested, so the returned index refers to an adapter that is no
        // longer open.
        mtlib::mtlib_close_pci_device(handle);
        if (name == nullptr) {
            std::printf("  [%i] |  %12.12s |    %i    |     %2i     |   0x%4.4x  |  0x%4.4x\n", i,
                        interface_name, record.bus, record.device, record.vendor_id,
                        record.device_id);
        } else if (matches(i, record, interface_name, name, bus, device, index)) {
            return i;
        }
    }
    return -1;
}

}  // namespace tv::mtutil
