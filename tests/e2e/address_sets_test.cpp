// End to end on every row of the chip table, the older chips (identifier B2h
// and below) among them: the register mirror (0380h up to B2h, 1C00h above), the
// port count (register 11Ah bit 0, or 11Eh on B3h..B7h), the chip name in the
// list and in -n, the three addresses -M derives and the file -G writes.
// The source images hold junk in every record byte the patch must overwrite
// or clear. Each board shares the machine with a second Talvo2 board, which no
// run may touch.
#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;

struct Board {
    const char* what;
    uint8_t chip_id;
    uint16_t device_id;
    int ports;
    std::string name;               // its interface name, which -n selects
    std::string vpd_address_write;  // trace prefix of a VPD address write
    std::vector<std::string> sets;  // address sets 1..3 after -M 025f3c1122fe
    // The image's subsystem record writes through the mirror at 1C00h, so only
    // the newer chips take 0001h from it; the older keep the machine's value.
    uint16_t subsystem;
};

constexpr uint16_t kMachineSubsystem = 0x00B2;
constexpr uint16_t kImageSubsystem = 0x0001;
constexpr const char* kOldMirror = "reg.w16 03d2 ";
constexpr const char* kNewMirror = "reg.w16 1c52 ";
const std::vector<std::string> kTwoPortSets = {"025f3c1122fe", "025f3c1122ff", "025f3c112300"};
const std::vector<std::string> kOnePortSets = {"025f3c1122fe", "025f3c1122fe", "025f3c1122fe"};

const std::vector<Board>& boards() {
    static const std::vector<Board> list = {
        {"B2h two ports", 0xB2, 0x7A10, 2, "Talvo#1", kOldMirror, kTwoPortSets, kMachineSubsystem},
        {"B2h one port", 0xB2, 0x7A11, 1, "Talvo#1", kOldMirror, kOnePortSets, kMachineSubsystem},
        {"B0h one port", 0xB0, 0x7A12, 1, "Talvo#1", kOldMirror, kOnePortSets, kMachineSubsystem},
        {"0Ah two ports", 0x0A, 0x7A00, 2, "Corvane#1", kOldMirror, kTwoPortSets,
         kMachineSubsystem},
        {"B3h two ports", 0xB3, 0x7A20, 2, "Talvo2#1", kNewMirror, kTwoPortSets, kImageSubsystem},
        {"B6h one port", 0xB6, 0x7A40, 1, "TalvoMX#1", kNewMirror, kOnePortSets, kImageSubsystem},
        {"B8h one port", 0xB8, 0x7A53, 1, "Unknown#1", kNewMirror, kOnePortSets, kImageSubsystem},
        // The rest of the chip table: every identifier with a name of its
        // own, and the unknown ones on both sides of the port rule's range.
        {"B1h two ports", 0xB1, 0x7A11, 2, "Talvo#1", kOldMirror, kTwoPortSets, kMachineSubsystem},
        {"B4h two ports", 0xB4, 0x7A30, 2, "TalvoMXU#1", kNewMirror, kTwoPortSets, kImageSubsystem},
        {"B7h one port", 0xB7, 0x7A50, 1, "TalvoLT#1", kNewMirror, kOnePortSets, kImageSubsystem},
        {"B7h two ports", 0xB7, 0x7A51, 2, "TalvoLT#1", kNewMirror, kTwoPortSets, kImageSubsystem},
        {"B5h one port", 0xB5, 0x7A31, 1, "Unknown#1", kNewMirror, kOnePortSets, kImageSubsystem},
        {"B8h two ports", 0xB8, 0x7A52, 2, "Unknown#1", kNewMirror, kTwoPortSets, kImageSubsystem},
        {"09h two ports", 0x09, 0x7A01, 2, "Unknown#1", kOldMirror, kTwoPortSets,
         kMachineSubsystem},
    };
    return list;
}

constexpr const char* kNewMac = "025f3c1122fe";
constexpr MacAddress kOtherMac = {0x02, 0x5F, 0x3C, 0x77, 0x88, 0x10};

std::vector<uint8_t> bytes_of(const std::string& hex, size_t from, size_t count) {
    std::vector<uint8_t> out;
    for (size_t i = from; i < from + count; ++i)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16)));
    return out;
}

// The master image with non-zero junk in bytes 4..7 of every MAC record.
std::vector<uint8_t> junk_master() {
    auto image = master_image();
    for (uint16_t low : {0x0100, 0x0108, 0x0110, 0x0F24, 0x0FA4})
        for (uint16_t reg : {low, static_cast<uint16_t>(low + 4)})
            for (size_t slot : record_slots(image, reg))
                for (size_t i = 4; i < 8; ++i)
                    image[slot + i] = static_cast<uint8_t>(0xA0 + slot + i);
    return image;
}

class AddressSets : public E2E {
protected:
    AdapterSpec talvo2 = adapter_at(2, 0, 0);

    void use(const Board& b) {
        spec.chip_id = b.chip_id;
        spec.device_id = b.device_id;
        spec.ports = b.ports;
        spec.subsystem_id = kMachineSubsystem;
    }
    std::filesystem::path other_image() const { return dir / "board2.eeprom"; }
    RunResult run_both(std::vector<std::string> args, bool trace = false) {
        auto machine = write_machine(dir.path(), host, {spec, talvo2});
        if (trace) std::filesystem::remove(trace_path());
        return run_tool(machine, args, dir.path(), trace ? trace_path() : std::filesystem::path());
    }
};

TEST_F(AddressSets, ListedAndSelectedByTheirChipName) {
    for (const auto& b : boards()) {
        SCOPED_TRACE(b.what);
        use(b);
        set_eeprom(master_image());
        auto r = run_both({"-l"});
        EXPECT_EQ(r.status, 0) << r.err;
        char row[128];
        std::snprintf(row, sizeof row, "] |%*s |    1    |      0     |   0x1f5a  |  0x%04x\n", 14,
                      b.name.c_str(), b.device_id);
        EXPECT_NE(r.out.find(row), std::string::npos) << r.out;

        r = run_both({"-a", "-n", b.name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "MAC Addr= 02:5f:3c:00:00:00\nTALVOVPD finished successfully\n\n");
    }
}

// -P with -M and -M alone: every record of the three address sets (both copies
// of sets 1 and 2) holds the address the port count derives, the register
// accesses go through the mirror at 0380h, and -G exports the sets the
// configuration loader put into the registers.
TEST_F(AddressSets, DerivedAddressesProgrammedAndExported) {
    write_file(dir / "master.raw", junk_master());
    const std::vector<std::vector<std::string>> commands = {{"-P", "master.raw", "-M", kNewMac},
                                                            {"-M", kNewMac}};
    for (const auto& b : boards()) {
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string(b.what) + " " + command[0]);
            use(b);
            set_eeprom(junk_master());
            write_file(other_image(), master_image(kOtherMac));
            auto args = command;
            args.insert(args.end(), {"-n", b.name});
            auto r = run_both(args, true);
            ASSERT_EQ(r.status, 0) << r.err;
            char identity[200];
            std::snprintf(identity, sizeof identity,
                          "Vendor   = 0x1f5a, Device   = 0x%04x, MAC Addr= 02:5f:3c:11:22:fe\n"
                          "SubVendor= 0x1f5a, SubDevice= 0x%04x\n"
                          "TALVOVPD finished successfully\n\n",
                          b.device_id, b.subsystem);
            EXPECT_EQ(r.out, identity);

            const auto trace = read_text(trace_path());
            EXPECT_NE(trace.find(b.vpd_address_write), std::string::npos);
            const char* other = b.vpd_address_write == kOldMirror ? kNewMirror : kOldMirror;
            EXPECT_EQ(trace.find(other), std::string::npos);
            EXPECT_EQ(trace.find("violation"), std::string::npos);

            const auto e = eeprom();
            const struct {
                uint16_t low;
                int set;
            } records[] = {{0x0100, 0}, {0x0F24, 0}, {0x0108, 1}, {0x0FA4, 1}, {0x0110, 2}};
            for (const auto& rec : records) {
                SCOPED_TRACE(rec.low);
                const auto& mac = b.sets[static_cast<size_t>(rec.set)];
                auto low = record_slots(e, rec.low);
                auto high = record_slots(e, static_cast<uint16_t>(rec.low + 4));
                ASSERT_EQ(low.size(), 1u);
                ASSERT_EQ(high.size(), 1u);
                EXPECT_EQ(record_value(e, low[0]), bytes_of(mac, 0, 4));
                auto tail = bytes_of(mac, 4, 2);
                tail.insert(tail.end(), {0, 0});
                EXPECT_EQ(record_value(e, high[0]), tail);
            }
            // The Talvo2 board was only opened for the list, never written.
            EXPECT_EQ(read_file(other_image()), master_image(kOtherMac));

            r = run_both({"-G", "-n", b.name});
            ASSERT_EQ(r.status, 0) << r.err;
            char ids[32];
            std::snprintf(ids, sizeof ids, "1f5a\r\n%04x\r\n", b.subsystem);
            EXPECT_EQ(read_text(dir / "macaddr.txt"),
                      b.sets[0] + "\r\n" + b.sets[1] + "\r\n" + b.sets[2] + "\r\n" + ids);
        }
    }
}

}  // namespace
