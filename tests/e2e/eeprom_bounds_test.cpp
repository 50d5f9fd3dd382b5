// End to end at the edges of the EEPROM: the size code sizing leaves in
// OurReg2 for every size and both probe bases, a 2048-byte EEPROM read,
// programmed and verified to its last byte, a -V file shorter than the EEPROM,
// and a VPD-R item that ends exactly at offset 128.
#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;

// OurReg2 as the board's own configuration sets it at power-on: size code 7
// (bits 14..16 all set) and junk in every other byte.
constexpr uint32_t kOurReg2Loaded = 0x5AF5C3A5;
constexpr uint16_t kOurReg2Record = 0x1C44;  // OurReg2 in the mirror at 1C00h
constexpr size_t kFreeSlot = 352;            // the slot behind the master's CONF records
constexpr size_t kFirstFreePigSlot = 536;    // the slot behind the master's "P&G " records
constexpr uint16_t kPlainRegister = 0x0300;  // register-file storage without a function

std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                        const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

class EepromBounds : public E2E {};

// Sizing writes size code 3 with bits 24..31 cleared, then the code of the
// size found with bits 24..31 back; bit 16 of the loaded value is cleared by
// both, the other bits are kept.
TEST_F(EepromBounds, SizeCodeReplacesAllThreeBitsOfOurReg2) {
    struct Case {
        int eeprom_size;
        bool offset0_unreadable;  // sized from probe base 0100h, where no wrap shows
        int dots;
        const char* address;
        const char* last_write;
    };
    const std::vector<Case> cases = {
        {512, false, 4, "0x0000", "reg.w32 1c44 5af443a5"},
        {1024, false, 8, "0x0000", "reg.w32 1c44 5af483a5"},
        {2048, false, 16, "0x0000", "reg.w32 1c44 5af4c3a5"},
        {2048, true, 15, "0x0100", "reg.w32 1c44 5af4c3a5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.eeprom_size);
        SCOPED_TRACE(c.offset0_unreadable);
        spec.eeprom_size = c.eeprom_size;
        spec.unreadable.clear();
        if (c.offset0_unreadable) spec.unreadable = {0};
        auto image = master_image();
        image.resize(static_cast<size_t>(c.eeprom_size), 0x5A);
        auto record = record_bytes({kOurReg2Record, kOurReg2Loaded});
        std::copy(record.begin(), record.end(), image.begin() + kFreeSlot);
        set_eeprom(image);

        auto r = run({"-a", "-v"}, true);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string detect = "Detect EEPROM: ." + std::string(static_cast<size_t>(c.dots), '.') +
                             "\n" + status_line("") +
                             "  - Size:    " + std::to_string(c.eeprom_size) +
                             " bytes\n  - Address: " + c.address + "\n";
        EXPECT_NE(r.out.find(detect), std::string::npos) << r.out;
        EXPECT_EQ(lines_starting(trace_lines(), "reg.w32 1c44 "),
                  (std::vector<std::string>{"reg.w32 1c44 00f4c3a5", c.last_write}));
        EXPECT_EQ(eeprom(), image);
    }
}

TEST_F(EepromBounds, TwoKilobytesReadProgrammedAndVerifiedToTheLastByte) {
    spec.eeprom_size = 2048;
    std::vector<uint8_t> old(2048);
    for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 11 + 7);
    set_eeprom(old);
    auto r = run({"-R", "old.raw", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  - 2048 Bytes successful read from EEPROM\n"), std::string::npos);
    EXPECT_EQ(read_file(dir / "old.raw"), old);

    // The "P&G " area's records run on to the end of the EEPROM.
    auto image = master_image();
    image.resize(2048);
    for (size_t slot = kFirstFreePigSlot; slot < image.size(); slot += 8) {
        auto record = record_bytes({kPlainRegister, static_cast<uint32_t>(slot * 0x01030507u)});
        std::copy(record.begin(), record.end(), image.begin() + static_cast<std::ptrdiff_t>(slot));
    }
    write_file(dir / "new.raw", image);
    r = run({"-P", "new.raw", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  - 2048 Bytes successful written to EEPROM\n"), std::string::npos);
    EXPECT_EQ(eeprom(), image);
    for (const char* verify : {"-V", "-c"}) {
        r = run({verify, "new.raw", "-v"});
        EXPECT_EQ(r.status, 0) << verify << r.err;
        EXPECT_NE(r.out.find("  - 2048 Bytes successful verified\n"), std::string::npos) << verify;
    }
    // The last byte takes part in both comparisons.
    image.back() ^= 0x01;
    write_file(dir / "last.raw", image);
    for (const char* verify : {"-V", "-c"}) {
        r = run({verify, "last.raw"});
        EXPECT_EQ(r.status, 1) << verify;
        EXPECT_EQ(r.err, "ERROR 017: EEPROM Data Verify Error.\n\n") << verify;
    }
}

TEST_F(EepromBounds, ShortFileVerifiesOnlyAgainstZerosBehindIt) {
    constexpr size_t kFileSize = 400;  // ends before the "P&G " area at 512
    auto image = master_image();
    std::vector<uint8_t> file(image.begin(), image.begin() + kFileSize);
    write_file(dir / "short.raw", file);
    auto padded = file;
    padded.resize(image.size(), 0);
    struct Case {
        const std::vector<uint8_t>& eeprom;
        int status;
        const char* err;
    };
    const std::vector<Case> cases = {
        {image, 1, "ERROR 017: EEPROM Data Verify Error.\n\n"},
        {padded, 0, ""},
    };
    for (const auto& c : cases) {
        set_eeprom(c.eeprom);
        auto r = run({"-V", "short.raw"});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(eeprom(), c.eeprom);
    }
}

// A VPD-R item that ends at offset 128 lies inside the VPD area; one byte
// more runs past it. An RV record found by its name is used whatever its own
// length byte says, as long as its checksum byte lies inside the area.
TEST_F(EepromBounds, VpdItemEndingAtOffset128) {
    struct Case {
        const char* name;
        size_t rv_reserved;
        int rv_length;  // put into RV's length byte; -1 keeps the built one
        int status;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"item ends at 128", 71, -1, 0, ""},
        {"item runs past 128", 72, -1, 67, "ERROR 067: VPD length error\n"},
        {"RV record runs past 128", 71, 200, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageBuilder vpd(1024);
        vpd.vpd("Talvo2 Gigabit Ethernet Adapter",
                {vpd_text("SN", "TV20001000000"), vpd_rv(c.rv_reserved)});
        if (c.rv_length >= 0) vpd.put(vpd.keyword("RV") + 2, {static_cast<uint8_t>(c.rv_length)});
        vpd.fix_checksum();
        ASSERT_EQ(vpd.end_tag(), 57 + c.rv_reserved);
        auto image = master_image();
        std::copy(vpd.bytes().begin(), vpd.bytes().begin() + 130, image.begin());
        write_file(dir / "edge.raw", image);

        for (const std::vector<std::string>& args : {std::vector<std::string>{"-M", "025f3c112233"},
                                                     {"-P", "edge.raw", "-M", "025f3c112233"},
                                                     {"-c", "edge.raw"}}) {
            SCOPED_TRACE(args[0] + (args.size() > 2 ? " " + args[2] : ""));
            set_eeprom(image);
            auto r = run(args);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(r.err, c.err);
            if (c.status != 0 || args[0] == "-c") continue;
            auto e = eeprom();
            size_t sn = vpd.keyword("SN");
            EXPECT_EQ(std::string(e.begin() + sn + 10, e.begin() + sn + 16), "112233");
            EXPECT_EQ(byte_sum(e, vpd.keyword("RV") + 4), 0);
            // and the programmed board still verifies against its source
            r = run({"-c", "edge.raw"});
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
}

}  // namespace
