// The trace file: the line formats, complete at every moment, absent when off.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/unit/sim/sim_rig.h"

namespace simtest {
namespace {

// Some calls leave two lines: the 16-bit port read is logged as the port access and then as the
// register it reached, and the write of 8100 also leaves a loader line. The port write of 2
// selects the window, so port offset 9A shows register 2 * 80h + 1Ah = 11Ah. The whole vector is
// compared, so an extra, missing or reordered line fails.
TEST(Trace, LinesOfEveryKindInOrder) {
    SimRig rig;
    uint8_t v8;
    uint16_t v16;
    rig.p().pci_read_config_word(kBdf, 0x04, v16);
    rig.p().pci_write_config_byte(kBdf, 0x0C, 0x10);
    rig.p().pci_read_config_byte(0x0108, 0x00, v8);  // nobody there
    rig.map();
    rig.w8(4, 1);
    rig.p().out8(0x1000, 2);
    rig.p().in16(0x109A);
    rig.w8(0x158, 2);
    rig.w16(kMirror + 0x5A, 0x8100);
    rig.p().bios_ticks();  // not traced
    EXPECT_EQ(rig.trace(), (std::vector<std::string>{
                               "cfg.r16 01:00.0 04 0003",
                               "cfg.w8 01:00.0 0c 10",
                               "cfg.r8 01:01.0 00 ff",
                               "map fe000000 4000",
                               "reg.w8 0004 01",
                               "port.w8 1000 02",
                               "port.r16 109a b300",
                               "reg.r16 011a b300",
                               "reg.w8 0158 02",
                               "reg.w16 1c5a 8100",
                               "loader 8100",
                           }));
}

TEST(Trace, NoFileWithoutATracePath) {
    testsupport::TempDir dir;
    auto machine = testsupport::write_machine(dir.path(), {}, {AdapterSpec{}});
    auto p = sim::load_machine(machine.string(), "");
    uint16_t v;
    p->pci_read_config_word(kBdf, 0, v);
    // The machine is destroyed before the count, so a file written only at shutdown would be
    // counted too.
    p.reset();
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
    EXPECT_EQ(files, 2u);  // machine.toml and board1.eeprom
}

TEST(Trace, AppendsToAnExistingFile) {
    testsupport::TempDir dir;
    auto machine = testsupport::write_machine(dir.path(), {}, {AdapterSpec{}});
    std::string trace = (dir / "t.txt").string();
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the machine opens the same file.
    std::ofstream(trace) << "earlier run\n";
    {
        // The inner scope ends the machine's life before the file is read back.
        auto p = sim::load_machine(machine.string(), trace);
        uint16_t v;
        p->pci_read_config_word(kBdf, 0, v);
    }
    EXPECT_EQ(testsupport::read_text(trace), "earlier run\ncfg.r16 01:00.0 00 1f5a\n");
}

TEST(Trace, UnwritableTracePathIsAMachineFileError) {
    testsupport::TempDir dir;
    auto machine = testsupport::write_machine(dir.path(), {}, {AdapterSpec{}});
    // The directory "no" is never created, so the trace file cannot be opened although the machine
    // file itself is good.
    EXPECT_THROW(sim::load_machine(machine.string(), (dir / "no" / "t.txt").string()),
                 sim::MachineFileError);
    EXPECT_FALSE(std::filesystem::exists(dir / "board1.eeprom"));  // rolled back
}

}  // namespace
}  // namespace simtest
