/*
 * Prepares the library for each test, on a scripted FakePlatform or on a simulated machine built
 * from a generated file, and reads back error texts and trace lines. Both fixtures reset the
 * library state and install throw_fatal before the test body, then remove the handler and reset
 * again. FakeTest leaves initialisation to the test, while SimTest::load() installs the machine
 * and initialises the library itself. Trace reading starts from mark_, a count of lines already in
 * the trace file.
 */
#include "tests/unit/mtlib/fixtures.h"

#include <fstream>

#include "platform/sim/sim.h"

namespace mtlib_test {

void throw_fatal(mtlib::FatalKind kind, const char* message) {
    throw FatalCall{kind, message};
}

std::string last_error(mtlib::mtlib_handle_t handle) {
    const char* text = nullptr;
    int rc = mtlib::mtlib_get_last_error_msg(handle, &text);
    if (rc != mtlib::MTLIB_OK) return "<rc " + std::to_string(rc) + ">";
    return text;
}

// --- FakeTest ----------------------------------------------------------------

void FakeTest::SetUp() {
    auto backend = std::make_unique<FakePlatform>();
    // The pointer is taken before the move because the installed platform then owns the object and
    // the fixture only borrows it.
    fake = backend.get();
    platform::install(std::move(backend));
    mtlib::reset_state();
    mtlib::set_fatal_handler(throw_fatal);
}

void FakeTest::TearDown() {
    mtlib::set_fatal_handler(nullptr);
    EXPECT_FALSE(fake->saw("stray")) << "an access outside every mapping";
    mtlib::reset_state();
}

void FakeTest::init() {
    ASSERT_EQ(mtlib::mtlib_init(&handle), mtlib::MTLIB_OK);
}

FakeFunction& FakeTest::add_function(uint16_t bus_devfn, uint16_t device_id, uint32_t mem_base) {
    fake->functions.push_back(make_function(bus_devfn, 0x1F5A, device_id, mem_base));
    // The reference points into a vector, so adding another function can leave it dangling.
    return fake->functions.back();
}

mtlib::mtlib_pci_device FakeTest::record(uint16_t bus_devfn, uint16_t device_id) {
    mtlib::mtlib_pci_device dev{};
    dev.vendor_id = 0x1F5A;
    dev.device_id = device_id;
    // 0208h splits into bus 2, device 1, function 0.
    dev.bus = static_cast<uint8_t>(bus_devfn >> 8);
    dev.device = static_cast<uint8_t>((bus_devfn >> 3) & 0x1F);
    dev.function = static_cast<uint8_t>(bus_devfn & 7);
    return dev;
}

// --- SimTest -----------------------------------------------------------------

void SimTest::SetUp() {
    mtlib::reset_state();
    mtlib::set_fatal_handler(throw_fatal);
}

void SimTest::TearDown() {
    mtlib::set_fatal_handler(nullptr);
    mtlib::reset_state();
}

void SimTest::load(const std::vector<testsupport::AdapterSpec>& adapters,
                   const testsupport::HostSpec& host) {
    auto machine = testsupport::write_machine(dir.path(), host, adapters);
    platform::install(sim::load_machine(machine.string(), trace_path().string()));
    // Marked before mtlib_init, so trace() still includes what initialisation writes.
    mark();
    ASSERT_EQ(mtlib::mtlib_init(&handle), mtlib::MTLIB_OK);
}

std::vector<mtlib::mtlib_pci_device> SimTest::list(mtlib::mtlib_pci_id id) {
    const mtlib::mtlib_pci_id table[] = {id, {0, 0}};
    mtlib::mtlib_pci_device* devices = nullptr;
    int count = -1;
    EXPECT_EQ(mtlib::mtlib_get_pci_device_list(handle, table, &devices, &count), 0);
    // A call that fails without setting count leaves it at -1, which gives an empty result instead
    // of a negative range.
    std::vector<mtlib::mtlib_pci_device> result(devices, devices + (count > 0 ? count : 0));
    std::free(devices);
    return result;
}

void SimTest::mark() {
    std::ifstream in(trace_path());
    std::string line;
    mark_ = 0;
    while (std::getline(in, line)) ++mark_;
}

std::vector<std::string> SimTest::trace() const {
    std::ifstream in(trace_path());
    std::vector<std::string> lines;
    std::string line;
    for (size_t n = 0; std::getline(in, line); ++n)
        if (n >= mark_) lines.push_back(line);
    return lines;
}

std::vector<std::string> SimTest::trace_of(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> found;
    for (const auto& line : trace())
        for (const auto& prefix : prefixes)
            if (line.compare(0, prefix.size(), prefix) == 0) {
                found.push_back(line);
                // Without the break, a line matching two prefixes would be listed twice.
                break;
            }
    return found;
}

}  // namespace mtlib_test
