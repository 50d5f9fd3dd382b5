// A configuration write refused in the middle of a run: a kernel driver that
// binds to the adapter after its register file was mapped (the host then
// refuses every write with the unbind line), or a write of the function's
// configuration file that fails. The first refusal ends the run with its
// ERROR line, nothing more reaches the adapter, and the close still puts back
// what the host keeps for the run.
//
// The tool runs in this process on the Linux host backend over a fake sysfs
// tree (PCI BIOS, claim, driver_override, the configuration file), while the
// adapter behind it, its registers, EEPROM and time, is a simulated one whose
// BARs are those of the tree. Configuration reads are the adapter's answers;
// each write goes to the host first and reaches the adapter only when the
// host took it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/image_builder.h"
#include "tests/support/in_process.h"
#include "tests/support/machine_builder.h"

namespace linuxtest {
namespace {

namespace fs = std::filesystem;
using platform::BiosStatus;
using testsupport::TempDir;

using Image = std::vector<uint8_t>;

// The host's side of the run and the simulated adapter's, joined.
class HostWithSimulatedAdapter final : public platform::Platform {
public:
    struct Hooks {
        std::function<void(int)> before_write;  // before write n (from 1) reaches the host
        std::function<void()> before_release;   // before the host releases the adapter
    };

    HostWithSimulatedAdapter(std::unique_ptr<platform::Platform> host,
                             std::unique_ptr<sim::SimPlatform> board, Hooks hooks)
        : host_(std::move(host)), board_(std::move(board)), hooks_(std::move(hooks)) {}

    // Configuration, register and port writes made after the host refused one.
    int writes_after_refusal() const { return after_refusal_; }

    BiosStatus pci_bios_present(uint32_t& edx) override { return host_->pci_bios_present(edx); }
    BiosStatus pci_find_device(uint16_t device_id, uint16_t vendor_id, uint16_t index,
                               uint16_t& bus_devfn) override {
        return host_->pci_find_device(device_id, vendor_id, index, bus_devfn);
    }
    void set_verbose(bool verbose) override { host_->set_verbose(verbose); }
    BiosStatus pci_read_config_byte(uint16_t bdf, uint16_t offset, uint8_t& value) override {
        return board_->pci_read_config_byte(bdf, offset, value);
    }
    BiosStatus pci_read_config_word(uint16_t bdf, uint16_t offset, uint16_t& value) override {
        return board_->pci_read_config_word(bdf, offset, value);
    }
    BiosStatus pci_write_config_byte(uint16_t bdf, uint16_t offset, uint8_t value) override {
        return config_write(bdf, offset, 1, value);
    }
    BiosStatus pci_write_config_word(uint16_t bdf, uint16_t offset, uint16_t value) override {
        return config_write(bdf, offset, 2, value);
    }

    uint32_t bios_ticks() override { return board_->bios_ticks(); }
    long process_clock() override { return board_->process_clock(); }
    void sleep_us(uint32_t us) override { board_->sleep_us(us); }
    uint64_t monotonic_ns() override { return board_->monotonic_ns(); }

    void* alloc_pages(uint32_t size) override { return board_->alloc_pages(size); }
    void free_pages(void* region, uint32_t size) override { board_->free_pages(region, size); }
    bool map_physical(void* region, uint32_t phys, uint32_t size) override {
        return board_->map_physical(region, phys, size);
    }
    void unmap_physical(void* region, uint32_t size) override {
        board_->unmap_physical(region, size);
    }
    uint8_t read8(const void* a) override { return board_->read8(a); }
    uint16_t read16(const void* a) override { return board_->read16(a); }
    uint32_t read32(const void* a) override { return board_->read32(a); }
    void write8(void* a, uint8_t v) override { count(), board_->write8(a, v); }
    void write16(void* a, uint16_t v) override { count(), board_->write16(a, v); }
    void write32(void* a, uint32_t v) override { count(), board_->write32(a, v); }

    uint8_t in8(uint16_t port) override { return board_->in8(port); }
    uint16_t in16(uint16_t port) override { return board_->in16(port); }
    uint32_t in32(uint16_t port) override { return board_->in32(port); }
    void out8(uint16_t port, uint8_t v) override { count(), board_->out8(port, v); }
    void out16(uint16_t port, uint16_t v) override { count(), board_->out16(port, v); }
    void out32(uint16_t port, uint32_t v) override { count(), board_->out32(port, v); }

    bool claim_device(uint16_t bdf, std::string& why) override {
        return host_->claim_device(bdf, why);
    }
    void release_device(uint16_t bdf) override {
        if (hooks_.before_release) hooks_.before_release();
        host_->release_device(bdf);
    }
    bool driver_holds(uint16_t bdf) override { return host_->driver_holds(bdf); }
    void restore_host_state() noexcept override { host_->restore_host_state(); }
    void set_line_writer(LineWriter writer) override { host_->set_line_writer(writer); }

    uint8_t int2f_1600_al() override { return board_->int2f_1600_al(); }
    uint8_t int2f_4680_al() override { return board_->int2f_4680_al(); }
    uint16_t int21_3306_bx() override { return board_->int21_3306_bx(); }

private:
    void count() { after_refusal_ += refused_ ? 1 : 0; }

    BiosStatus config_write(uint16_t bdf, uint16_t offset, int width, uint16_t value) {
        count();
        if (!refused_ && hooks_.before_write) hooks_.before_write(++writes_);
        BiosStatus st = width == 1
                            ? host_->pci_write_config_byte(bdf, offset, static_cast<uint8_t>(value))
                            : host_->pci_write_config_word(bdf, offset, value);
        if (!st.ok()) {
            refused_ = true;
            return st;
        }
        return width == 1 ? board_->pci_write_config_byte(bdf, offset, static_cast<uint8_t>(value))
                          : board_->pci_write_config_word(bdf, offset, value);
    }

    std::unique_ptr<platform::Platform> host_;
    std::unique_ptr<sim::SimPlatform> board_;
    Hooks hooks_;
    int writes_ = 0;
    bool refused_ = false;
    int after_refusal_ = 0;
};

// The descriptor through which the access library writes a configuration
// file (open for reading and writing), or -1.
int config_write_fd(const fs::path& config) {
    const fs::path target = fs::canonical(config);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != target || ec) continue;
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR) return fd;
    }
    return -1;
}

// Puts a descriptor of the file opened with `mode` in place of `fd`.
void reopen_as(int fd, const fs::path& file, int mode) {
    const int other = open(file.c_str(), mode | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(dup2(other, fd), fd);
    close(other);
}

enum class Refusal { driver_binds, write_fails };

struct Outcome {
    int status = -1;
    std::string out, err;
    std::vector<std::string> lines;  // the host's
    Image eeprom;
    Image config_before, config_at_refusal, config_after;
    std::string override_after;
    int writes_after_refusal = 0;
};

// The adapter at 01:00.0 (memory BAR at fe000000, ports at 1000, as the
// simulated machine places its first adapter), holding the master image;
// the run's configuration write `at` (from 1, 0 for none) is refused.
class RefusedConfigWrite : public testing::Test {
protected:
    Outcome run(const std::vector<std::string>& args, int at, Refusal refusal) {
        testsupport::reset_all_state();
        TempDir dir;
        FakeSysfs sysfs;
        const FakeFunction f{.bars = {{0, 0xFE000000, 0x4000, false}, {2, 0x1000, 0x100, true}}};
        sysfs.add(f);
        const fs::path config = sysfs.dir(f) / "config";
        testsupport::write_file(dir / "board1.eeprom", testsupport::master_image());
        testsupport::write_file(dir / "new.raw", new_image());
        testsupport::write_file(dir / "old.raw", testsupport::master_image());
        auto machine = testsupport::write_machine(dir.path(), {}, {testsupport::AdapterSpec{}});
        Outcome r;
        r.config_before = sysfs.config(f);
        int broken_fd = -1;
        HostWithSimulatedAdapter::Hooks hooks;
        hooks.before_write = [&](int n) {
            if (n != at) return;
            r.config_at_refusal = sysfs.config(f);
            if (refusal == Refusal::driver_binds) {
                fs::create_directory_symlink("../../../../bus/pci/drivers/talvonet",
                                             sysfs.dir(f) / "driver");
                return;
            }
            broken_fd = config_write_fd(config);
            ASSERT_GE(broken_fd, 0) << "the configuration file is not open for writing";
            reopen_as(broken_fd, config, O_RDONLY);
        };
        hooks.before_release = [&] {
            if (broken_fd >= 0) reopen_as(broken_fd, config, O_RDWR);  // the next write works
            broken_fd = -1;
        };
        auto joined = std::make_unique<HostWithSimulatedAdapter>(
            make_host(sysfs, r.lines), sim::load_machine(machine.string(), ""), hooks);
        auto* backend = joined.get();
        platform::install(std::move(joined));
        const fs::path cwd = fs::current_path();
        fs::current_path(dir.path());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        r.status = testsupport::run_main(args);
        r.err = testing::internal::GetCapturedStderr();
        r.out = testing::internal::GetCapturedStdout();
        fs::current_path(cwd);
        r.writes_after_refusal = backend->writes_after_refusal();
        platform::install(nullptr);
        r.eeprom = testsupport::read_file(dir / "board1.eeprom");
        r.config_after = sysfs.config(f);
        r.override_after = sysfs.text(f, "driver_override");
        return r;
    }

    // The file -P programs: the master image with another placeholder MAC.
    static Image new_image() {
        return testsupport::master_image({0x02, 0x5F, 0x3C, 0x10, 0x20, 0x00});
    }

    static bool ends_with(const std::string& text, const std::string& end) {
        return text.size() >= end.size() &&
               text.compare(text.size() - end.size(), end.size(), end) == 0;
    }
};

struct Command {
    const char* label;
    std::vector<std::string> args;
};

const Command kEveryCommand[] = {
    {"-R", {"-R", "out.raw"}},
    {"-P", {"-P", "new.raw"}},
    {"-P -M", {"-P", "new.raw", "-M", "025f3c112233"}},
    {"-M", {"-M", "025f3c0000aa"}},
    {"-P -u", {"-P", "new.raw", "-u"}},
    {"-e", {"-e", "5a"}},
    {"-V", {"-V", "old.raw"}},
    {"-c", {"-c", "old.raw"}},
    {"-a", {"-a"}},
    {"-G", {"-G"}},
};

const std::string kUnbindLine =
    "/bus/pci/drivers/talvonet/unbind";  // the end of the host's line for a bound driver

// A driver that binds after the mapping refuses the open's first write, the
// command register that turns decoding on: whatever the command, the run ends
// with the open's ERROR line before sizing touched the EEPROM, and nothing of
// the adapter was written.
TEST_F(RefusedConfigWrite, ADriverBindingBeforeTheOpensCommandWriteEndsEveryCommand) {
    for (const auto& c : kEveryCommand) {
        SCOPED_TRACE(c.label);
        Outcome r = run(c.args, 1, Refusal::driver_binds);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(ends_with(r.err,
                              "ERROR 011: Open adapter failed\n"
                              "MTLIB: Failed to write one word to PCI/PEX config space\n\n"))
            << r.err;
        EXPECT_TRUE(
            said(r.lines, {"0000:01:00.0 is in use by the kernel driver talvonet", kUnbindLine}));
        EXPECT_EQ(r.eeprom, testsupport::master_image());
        EXPECT_EQ(r.config_after, r.config_at_refusal) << "nothing written to configuration space";
        EXPECT_EQ(r.writes_after_refusal, 0);
        EXPECT_EQ(r.override_after, "\n") << "driver_override put back";
    }
}

// A refusal during the configuration reload of -P, -P -M, -M, -P -u and -e:
// at its first write (register 4Ch) and in the middle of the restore (the
// upper half of BAR0). The EEPROM holds what the same command leaves when it
// succeeds, the step fails with the reload's ERROR line, nothing more is
// written (no further configuration register, no reset, no loader or test
// control write, not the erase's MAC registers), and driver_override comes
// back. The command register comes back too where no driver holds the
// function; one that a driver took is left to it.
TEST_F(RefusedConfigWrite, ARefusalDuringTheReloadStopsItWithTheVerifiedImage) {
    struct At {
        int write;
        const char* text;
    } const ats[] = {{2, "Failed to write one word to PCI/PEX config space"},
                     {5, "Failed to write one dword to PCI/PEX config space"}};
    for (const auto& c : kEveryCommand) {
        if (c.args[0] != "-P" && c.args[0] != "-M" && c.args[0] != "-e") continue;
        std::vector<std::string> args = c.args;
        args.push_back("-v");
        const Outcome reference = run(args, 0, Refusal::driver_binds);
        ASSERT_EQ(reference.status, 0) << c.label << "\n" << reference.err;
        ASSERT_NE(reference.eeprom, testsupport::master_image()) << c.label;
        for (const auto& at : ats) {
            for (Refusal refusal : {Refusal::driver_binds, Refusal::write_fails}) {
                const bool bound = refusal == Refusal::driver_binds;
                SCOPED_TRACE(std::string(c.label) + ", write " + std::to_string(at.write) +
                             (bound ? ", driver binds" : ", write fails"));
                Outcome r = run(args, at.write, refusal);
                EXPECT_EQ(r.status, 1);
                EXPECT_TRUE(ends_with(r.err, std::string("ERROR 011: Configuration reload failed\n"
                                                         "MTLIB: ") +
                                                 at.text + "\n\n"))
                    << r.err;
                EXPECT_NE(r.out.find("Start config loader: ."), std::string::npos) << r.out;
                EXPECT_TRUE(ends_with(r.out, "[failed]\n")) << r.out;
                EXPECT_EQ(r.eeprom, reference.eeprom);
                EXPECT_EQ(r.writes_after_refusal, 0);
                EXPECT_EQ(r.override_after, "\n");
                EXPECT_TRUE(bound ? said(r.lines, {"in use by the kernel driver", kUnbindLine})
                                  : said(r.lines, {"writing configuration space of 0000:01:00.0 "
                                                   "failed"}))
                    << (r.lines.empty() ? "" : r.lines[0]);
                // What the refusal found stays, but for the command register
                // that the host puts back where it may.
                Image expected = r.config_at_refusal;
                if (!bound) {
                    expected[0x04] = r.config_before[0x04];
                    expected[0x05] = r.config_before[0x05];
                }
                EXPECT_EQ(r.config_after, expected);
            }
        }
    }
}

}  // namespace
}  // namespace linuxtest
