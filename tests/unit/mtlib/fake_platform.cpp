/*
 * Plays the hardware in memory for the library's tests: PCI functions with configuration bytes and
 * a register file, pages from one arena, and a list of mappings. Configuration calls pick a
 * function by its bus_devfn. A memory access goes from pointer to physical address through the
 * mappings, and from there to a function's bytes, so a region must be mapped before anything
 * answers in it. Searches, mappings and accesses append to one log in call order, which tests
 * compare as text, so its line formats are part of the contract.
 */
#include "tests/unit/mtlib/fake_platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace mtlib_test {
namespace {

// Room for 64 register files, 100000h bytes. Nothing is handed out twice, so this bounds all
// allocations of one fake together. It must stay a multiple of the 4096 alignment given to
// aligned_alloc.
constexpr uint32_t kArenaSize = 64 * 0x4000;
constexpr uint32_t kRegFileSize = 0x4000;

}  // namespace

// Stored lowest byte first, as PCI configuration space is: fe000000 at 10h puts fe in byte 13h.
void FakeFunction::set_cfg32(uint16_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) cfg[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t FakeFunction::cfg32(uint16_t offset) const {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | cfg[offset + i];
    return value;
}

FakeFunction make_function(uint16_t bus_devfn, uint16_t vendor_id, uint16_t device_id,
                           uint32_t mem_base) {
    FakeFunction f;
    f.bus_devfn = bus_devfn;
    f.vendor_id = vendor_id;
    f.device_id = device_id;
    f.mem_base = mem_base;
    // The first dword carries the vendor in its lower half and the device in its upper: 1f5a and
    // 7a20 give 7a201f5a.
    f.set_cfg32(0x00, static_cast<uint32_t>(device_id) << 16 | vendor_id);
    f.set_cfg32(0x10, mem_base);
    return f;
}

FakePlatform::FakePlatform()
    : arena_(static_cast<uint8_t*>(std::aligned_alloc(4096, kArenaSize))) {}

FakePlatform::~FakePlatform() {
    std::free(arena_);
}

bool FakePlatform::saw(const std::string& prefix) const {
    return !lines(prefix).empty();
}

std::vector<std::string> FakePlatform::lines(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& line : log)
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    return found;
}

void FakePlatform::note(const char* format, ...) {
    char line[128];
    va_list args;
    // Text beyond 127 characters is cut off, not written past the buffer.
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log.emplace_back(line);
}

FakeFunction* FakePlatform::function_at(uint16_t bus_devfn) {
    for (auto& f : functions)
        if (f.bus_devfn == bus_devfn) return &f;
    return nullptr;
}

platform::BiosStatus FakePlatform::pci_bios_present(uint32_t& edx) {
    edx = present_edx;
    return present_status;
}

platform::BiosStatus FakePlatform::pci_find_device(uint16_t device_id, uint16_t vendor_id,
                                                   uint16_t index, uint16_t& bus_devfn) {
    const int call = find_calls++;
    note("find %04x %04x %d", device_id, vendor_id, index);
    // Calls are numbered from 0 across all searches, whatever IDs they ask for. The log line is
    // already written, so a failed search shows there too.
    if (fail_find_call && *fail_find_call == call) return {true, 0x81};
    int seen = 0;
    for (const auto& f : functions) {
        if (f.vendor_id != vendor_id || f.device_id != device_id) continue;
        // The index counts matching functions only, in the order of the list. Asking for one past
        // the last match fails and leaves bus_devfn as it was, which is how a caller's enumeration
        // ends.
        if (seen++ == index) {
            bus_devfn = f.bus_devfn;
            return platform::kBiosOk;
        }
    }
    return platform::kBiosFail;
}

platform::BiosStatus FakePlatform::pci_read_config_byte(uint16_t bus_devfn, uint16_t offset,
                                                        uint8_t& value) {
    FakeFunction* f = function_at(bus_devfn);
    // An injected failure is tied to the exact offset of the access: with 4Dh listed, a word
    // access at 4Ch still succeeds.
    if (offset > 255 || (f && f->failing_cfg.count(offset))) {
        note("cfg.r8 %04x %02x fail", bus_devfn, offset);
        return platform::kBiosFail;
    }
    // An address without a function reads as all ones and succeeds, as an empty PCI slot does.
    value = f ? f->cfg[offset] : 0xFF;
    note("cfg.r8 %04x %02x %02x", bus_devfn, offset, value);
    return platform::kBiosOk;
}

platform::BiosStatus FakePlatform::pci_read_config_word(uint16_t bus_devfn, uint16_t offset,
                                                        uint16_t& value) {
    FakeFunction* f = function_at(bus_devfn);
    // A word needs two bytes, so 254 is the last offset that stays inside the 256.
    if (offset > 254 || (f && f->failing_cfg.count(offset))) {
        note("cfg.r16 %04x %02x fail", bus_devfn, offset);
        return platform::kBiosFail;
    }
    value = f ? static_cast<uint16_t>(f->cfg[offset] | f->cfg[offset + 1] << 8) : 0xFFFF;
    note("cfg.r16 %04x %02x %04x", bus_devfn, offset, value);
    return platform::kBiosOk;
}

platform::BiosStatus FakePlatform::pci_write_config_byte(uint16_t bus_devfn, uint16_t offset,
                                                         uint8_t value) {
    FakeFunction* f = function_at(bus_devfn);
    if (offset > 255 || (f && f->failing_cfg.count(offset))) {
        note("cfg.w8 %04x %02x fail", bus_devfn, offset);
        return platform::kBiosFail;
    }
    // A write to an absent function succeeds and is logged, but changes nothing.
    if (f) f->cfg[offset] = value;
    note("cfg.w8 %04x %02x %02x", bus_devfn, offset, value);
    return platform::kBiosOk;
}

platform::BiosStatus FakePlatform::pci_write_config_word(uint16_t bus_devfn, uint16_t offset,
                                                         uint16_t value) {
    FakeFunction* f = function_at(bus_devfn);
    if (offset > 254 || (f && f->failing_cfg.count(offset))) {
        note("cfg.w16 %04x %02x fail", bus_devfn, offset);
        return platform::kBiosFail;
    }
    if (f) {
        f->cfg[offset] = static_cast<uint8_t>(value);
        f->cfg[offset + 1] = static_cast<uint8_t>(value >> 8);
    }
    note("cfg.w16 %04x %02x %04x", bus_devfn, offset, value);
    return platform::kBiosOk;
}

void* FakePlatform::alloc_pages(uint32_t size) {
    // Compares with what is left instead of adding, so a huge size cannot wrap around and pass.
    // Regions follow each other without gaps, and stay page aligned as long as the sizes are whole
    // pages.
    if (fail_alloc || kArenaSize - arena_used_ < size) return nullptr;
    uint8_t* region = arena_ + arena_used_;
    arena_used_ += size;
    return region;
}

void FakePlatform::free_pages(void*, uint32_t) {
    // Only counts the call. The arena does not take the pages back, so a later region never reuses
    // an old address.
    ++freed_regions;
    note("free");
}

bool FakePlatform::map_physical(void* region, uint32_t phys, uint32_t size) {
    const int call = map_calls++;
    // Failed calls count as well, and leave no mapping behind: an access to that region then
    // resolves as stray.
    if (fail_map_call && *fail_map_call == call) {
        note("map %08x %x fail", phys, size);
        return false;
    }
    mappings_.push_back({static_cast<uint8_t*>(region), phys, size});
    note("map %08x %x", phys, size);
    return true;
}

void FakePlatform::unmap_physical(void* region, uint32_t) {
    for (auto it = mappings_.begin(); it != mappings_.end(); ++it) {
        // Only the start address of a mapping matches; the size passed in is ignored.
        if (it->region != region) continue;
        note("unmap %08x", it->phys);
        mappings_.erase(it);
        ++unmapped_regions;
        return;
    }
    note("unmap stray");
}

FakePlatform::Target FakePlatform::resolve(const void* addr) {
    const auto* at = static_cast<const uint8_t*>(addr);
    for (const auto& m : mappings_) {
        if (at < m.region || at >= m.region + m.size) continue;
        const uint32_t phys = m.phys + static_cast<uint32_t>(at - m.region);
        for (auto& f : functions) {
            // Unsigned subtraction checks both ends at once, since an address below the base wraps
            // to a huge value. With base fe000000, fe000158 gives offset 158h. A base of 0 means
            // no register file.
            if (f.mem_base && phys - f.mem_base < kRegFileSize)
                return {f.regs.data(), "reg", phys - f.mem_base, &f};
            // Each function has a 4 KiB window: with ecam_base e0000000, bus_devfn 0100h is found
            // at e0100000. Only the first 256 bytes of it answer, and an ecam_base of 0 turns the
            // windows off.
            const uint32_t window = ecam_base + (static_cast<uint32_t>(f.bus_devfn) << 12);
            if (ecam_base && phys - window < 256) return {f.cfg.data(), "pex", phys - window, &f};
        }
        // Mapped, but no function owns the address; "stray" below is an address outside every
        // mapping. Neither has bytes behind it.
        return {nullptr, "mem", phys, nullptr};
    }
    return {nullptr, "stray", 0, nullptr};
}

uint32_t FakePlatform::read(const void* addr, int width) {
    Target t = resolve(addr);
    // All ones in the width of the access, the answer where no bytes are found: ff for 1, ffffffff
    // for 4.
    uint32_t value = 0xFFFFFFFFu >> (32 - 8 * width);
    if (t.bytes != nullptr) {
        FakeFunction& f = *t.function;
        // Reads of register 4 drive the reset, so no clock is needed. After a countdown of 3, two
        // reads return 01 and the third returns 02, because the register changes before its bytes
        // are collected. With reset_stuck the countdown stands still and 01 remains.
        if (t.bytes == f.regs.data() && t.offset == 4 && f.reset_countdown > 0 && !f.reset_stuck &&
            --f.reset_countdown == 0)
            f.regs[4] = 0x02;
        value = 0;
        for (int i = width - 1; i >= 0; --i) value = value << 8 | t.bytes[t.offset + i];
    }
    note("%s.r%d %04x %0*x", t.kind, 8 * width, t.offset, 2 * width, value);
    return value;
}

void FakePlatform::write(void* addr, int width, uint32_t value) {
    Target t = resolve(addr);
    note("%s.w%d %04x %0*x", t.kind, 8 * width, t.offset, 2 * width, value);
    if (t.bytes == nullptr) return;
    for (int i = 0; i < width; ++i) t.bytes[t.offset + i] = static_cast<uint8_t>(value >> (8 * i));
    FakeFunction& f = *t.function;
    if (t.bytes == f.regs.data() && t.offset == 4 && width == 1) {
        // Replaces the byte just stored, so this must follow the loop above. Only a written 2
        // starts the countdown; another value leaves the register at 01 however often it is read.
        // Wider writes are stored as they are.
        f.regs[4] = 0x01;  // in reset until the countdown of reads has passed
        f.reset_countdown = value == 2 ? 3 : 0;
    }
}

uint8_t FakePlatform::in8(uint16_t port) {
    note("port.r8 %04x", port);
    // A fixed answer, equal to what register 4 shows once a reset is over. Port accesses are
    // logged but not connected to the register files, so a value written through a port cannot be
    // read back.
    return 0x02;
}
uint16_t FakePlatform::in16(uint16_t port) {
    note("port.r16 %04x", port);
    return 0;
}
uint32_t FakePlatform::in32(uint16_t port) {
    note("port.r32 %04x", port);
    return 0;
}
void FakePlatform::out8(uint16_t port, uint8_t value) {
    note("port.w8 %04x %02x", port, value);
}
void FakePlatform::out16(uint16_t port, uint16_t value) {
    note("port.w16 %04x %04x", port, value);
}
void FakePlatform::out32(uint16_t port, uint32_t value) {
    note("port.w32 %04x %08x", port, value);
}

}  // namespace mtlib_test
