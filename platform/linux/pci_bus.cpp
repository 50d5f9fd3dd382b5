/*
 * Lists the PCI functions under a sysfs root through the PCI access library and keeps them for
 * lookup and configuration access. The first call that needs the list triggers one scan, and its
 * outcome, good or bad, is kept for the life of the object. Domain 0 functions get a header probe
 * and are sorted by address; those of other domains are stored apart, for reporting only. A full
 * probe is left to the caller that picks a function.
 */
#include "platform/linux/pci_bus.h"

extern "C" {
#include <pci/pci.h>
}

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

namespace linux_host {
namespace {

constexpr int kHeaderSize = 64;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// A sysfs ID file ("0x1f5a\n"); 0xFFFF when it is missing or not a 16-bit ID.
uint16_t id_file(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return 0xFFFF;
    unsigned id = 0xFFFF;
    if (std::fscanf(file, "%x", &id) != 1 || id > 0xFFFF) id = 0xFFFF;
    std::fclose(file);
    return static_cast<uint16_t>(id);
}

// The access library gives up on the whole tree (and leaks what it holds)
// when an entry is not a function name; find such entries first.
std::string stray_entry(const std::string& devices_path) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(devices_path, ec)) {
        std::string name = entry.path().filename().string();
        unsigned domain, bus, device;
        int function;
        char tail;
        // Exactly four conversions mean a complete name: "0000:01:00.0" gives four, "0000:01:00"
        // three, and any trailing character fills tail and gives five.
        if (std::sscanf(name.c_str(), "%x:%x:%x.%d%c", &domain, &bus, &device, &function, &tail) !=
                4 ||
            domain > 0x7FFFFFFF)
            return "unexpected entry " + name;
    }
    // When the directory cannot be opened, the iterator is at its end at once and the loop is
    // skipped, so the system's message becomes the result.
    return ec ? ec.message() : std::string();
}

}  // namespace

PciBus::PciBus(std::string sysfs_root) : root_(std::move(sysfs_root)) {}

std::string PciBus::bus_pci_path() const {
    return root_ + "/bus/pci";
}
std::string PciBus::devices_path() const {
    return bus_pci_path() + "/devices";
}

bool PciBus::scan() {
    if (scanned_) return scan_ok_;
    // Set first, so a failed scan is not tried again; the function lists then stay empty and
    // lookups find nothing.
    scanned_ = true;
    scan_error_ = stray_entry(devices_path());
    if (!scan_error_.empty()) return false;
    scan_ok_ = session_.open(bus_pci_path());
    if (!scan_ok_) {
        scan_error_ = session_.error();
        return false;
    }
    collect();
    return true;
}

void PciBus::collect() {
    for (pci_dev* d = session_.devices(); d; d = d->next) {
        if (d->domain != 0) {
            ForeignFunction f;
            f.name = device_name(d->domain, d->bus, d->dev, d->func);
            f.domain = static_cast<unsigned>(d->domain);
            f.dir = devices_path() + "/" + f.name;
            uint8_t id[4];
            if (session_.read(d, 0, id, 4)) f.vendor_id = le16(id), f.device_id = le16(id + 2);
            foreign_.push_back(f);
            continue;
        }
        PciFunction f;
        f.handle = d;
        f.sysfs.name = device_name(0, d->bus, d->dev, d->func);
        f.sysfs.dir = devices_path() + "/" + f.sysfs.name;
        // Bus in the high byte, device in bits 3 to 7, function in bits 0 to 2: 02:1f.3 becomes
        // 0x02fb.
        f.sysfs.bus_devfn = static_cast<uint16_t>(d->bus << 8 | (d->dev & 31) << 3 | (d->func & 7));
        f.sysfs.resources = read_resource_table(f.sysfs.dir);
        probe_header(f);
        functions_.push_back(std::move(f));
    }
    // find hands out pointers into this vector, so it must not grow or be reordered after this
    // point; collect runs once.
    std::sort(functions_.begin(), functions_.end(),
              [](const auto& a, const auto& b) { return a.sysfs.bus_devfn < b.sysfs.bus_devfn; });
}

void PciBus::probe_header(PciFunction& f) {
    uint8_t header[kHeaderSize];
    if (session_.read(f.handle, 0, header, kHeaderSize)) {
        f.readable = kHeaderSize;
        f.vendor_id = le16(header);
        f.device_id = le16(header + 2);
    } else {
        f.read_problem = session_.take_warning();
        f.listed_vendor_id = id_file(f.sysfs.dir / "vendor");
        f.listed_device_id = id_file(f.sysfs.dir / "device");
    }
    // Clears any leftover warning, so that it is not taken for the reason of a later failure.
    session_.take_warning();
}

// A user other than root gets only the first 64 bytes from the kernel (128
// for CardBus bridges).
void PciBus::probe_full(PciFunction& f) {
    if (f.fully_probed || f.readable == 0) return;
    f.fully_probed = true;
    uint8_t buffer[256];
    // The longest length that reads back wins. If both fail, readable keeps the 64 from the header
    // probe, and read_problem holds the first failure's reason.
    for (int length : {256, 128}) {
        if (session_.read(f.handle, 0, buffer, length)) {
            f.readable = length;
            break;
        }
        if (f.read_problem.empty()) f.read_problem = session_.take_warning();
    }
    session_.take_warning();
}

const std::vector<PciFunction>& PciBus::functions() {
    scan();
    return functions_;
}

std::vector<PciFunction>& PciBus::mutable_functions() {
    scan();
    return functions_;
}

const std::vector<ForeignFunction>& PciBus::foreign() {
    scan();
    return foreign_;
}

PciFunction* PciBus::find(uint16_t bus_devfn) {
    scan();
    for (auto& f : functions_)
        if (f.sysfs.bus_devfn == bus_devfn) return &f;
    return nullptr;
}

bool PciBus::read_config(PciFunction& function, int pos, uint8_t* buffer, int length) {
    // The range is passed on as given; PciBios checks register offsets before it gets here.
    return session_.read(function.handle, pos, buffer, length);
}

bool PciBus::write_config(PciFunction& function, int pos, const uint8_t* buffer, int length) {
    return session_.write(function.handle, pos, buffer, length);
}

}  // namespace linux_host
