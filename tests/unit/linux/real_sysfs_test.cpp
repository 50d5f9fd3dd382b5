// Enumeration on this machine's real PCI tree, read only: for every vendor/
// device pair present, the backend's find-device yields the same functions,
// in the same order, as `lspci -n` and as the access library's own scan.
// Nothing here opens a device, maps a BAR or writes configuration space.
extern "C" {
#include <pci/pci.h>
}

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "platform/linux/linux_host.h"

namespace linuxtest {
namespace {

using Pair = std::pair<uint16_t, uint16_t>;             // vendor, device
using Listing = std::map<Pair, std::vector<uint16_t>>;  // domain-0 bus/devfn words, in order

uint16_t word(unsigned bus, unsigned dev, unsigned fn) {
    return static_cast<uint16_t>(bus << 8 | dev << 3 | fn);
}

// Domain-0 functions by IDs, as `lspci -n -D` lists them (sorted by address);
// `others` gets the pairs seen only outside domain 0.
Listing lspci_listing(std::vector<Pair>& others) {
    Listing listing;
    FILE* p = popen("lspci -n -D 2>/dev/null", "r");
    if (!p) return listing;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        unsigned dom, bus, dev, fn, vendor, device;
        if (std::sscanf(line, "%x:%x:%x.%x %*s %x:%x", &dom, &bus, &dev, &fn, &vendor, &device) !=
            6)
            continue;
        Pair id{static_cast<uint16_t>(vendor), static_cast<uint16_t>(device)};
        if (dom == 0)
            listing[id].push_back(word(bus, dev, fn));
        else
            others.push_back(id);
    }
    pclose(p);
    return listing;
}

Listing libpci_listing() {
    Listing listing;
    pci_access* access = pci_alloc();
    access->method = PCI_ACCESS_SYS_BUS_PCI;
    pci_init(access);
    pci_scan_bus(access);
    for (pci_dev* d = access->devices; d; d = d->next) {
        pci_fill_info(d, PCI_FILL_IDENT);
        if (d->domain == 0)
            listing[{d->vendor_id, d->device_id}].push_back(word(d->bus, d->dev, d->func));
    }
    pci_cleanup(access);
    for (auto& [id, words] : listing) std::sort(words.begin(), words.end());
    return listing;
}

Listing backend_listing(platform::Platform& host, const Listing& pairs) {
    Listing listing;
    for (const auto& [id, expected] : pairs) {
        uint16_t found = 0;
        for (uint16_t i = 0; host.pci_find_device(id.second, id.first, i, found).ok(); ++i)
            listing[id].push_back(found);
    }
    return listing;
}

TEST(RealSysfs, FindDeviceAgreesWithLspciAndTheAccessLibrary) {
    if (!std::filesystem::is_directory("/sys/bus/pci/devices")) GTEST_SKIP() << "no sysfs PCI tree";
    std::vector<Pair> others;
    Listing lspci = lspci_listing(others);
    if (lspci.empty()) GTEST_SKIP() << "lspci lists nothing here";

    linux_host::Options options;
    options.effective_uid = 0;  // reading IDs needs only the first 64 bytes
    std::vector<std::string> lines;
    options.diagnostics = [&lines](const std::string& l) { lines.push_back(l); };
    auto host = linux_host::make(options);
    uint32_t edx = 0;
    ASSERT_TRUE(host->pci_bios_present(edx).ok()) << (lines.empty() ? "" : lines[0]);

    EXPECT_EQ(backend_listing(*host, lspci), lspci);
    EXPECT_EQ(libpci_listing(), lspci);
    for (const auto& [vendor, device] : others) {
        uint16_t found = 0;
        if (lspci.count({vendor, device})) continue;
        EXPECT_FALSE(host->pci_find_device(device, vendor, 0, found).ok());
    }
}

}  // namespace
}  // namespace linuxtest
