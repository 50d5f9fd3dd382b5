// Builder of EEPROM images for tests: the VPD at offset 0 (identifier
// string, VPD-R with keyword records, end tag) and configuration areas of
// 8-byte register records headed by "CONF" or "P&G ".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

using MacAddress = std::array<uint8_t, 6>;

// One keyword record of the VPD-R item: 2-character name, data bytes.
struct VpdKeyword {
    std::string name;
    std::vector<uint8_t> data;
};
// A keyword whose data is `text` (e.g. "SN").
VpdKeyword vpd_text(const std::string& name, const std::string& text);
// "RV": the checksum byte (0 until fixed) followed by `reserved` zero bytes.
VpdKeyword vpd_rv(size_t reserved);

// One configuration record: 55, control byte, register address, value (LE).
struct ConfigRecord {
    uint16_t address;
    uint32_t value;
    uint8_t control = 0x0F;
};
// The two records holding `mac` at registers `low` (bytes 0..3) and `low` + 4
// (bytes 4..5, then 00 00).
std::vector<ConfigRecord> mac_records(uint16_t low, const MacAddress& mac);
// The 8 bytes of a record.
std::array<uint8_t, 8> record_bytes(const ConfigRecord& record);

class ImageBuilder {
public:
    explicit ImageBuilder(size_t size, uint8_t fill = 0x00);

    // Writes at offset 0: identifier string, one VPD-R item holding the
    // keywords in order, end tag. Remembers where each keyword landed.
    ImageBuilder& vpd(const std::string& identifier, const std::vector<VpdKeyword>& keywords);
    // The area header for `id` ("CONF" or "P&G ") at `offset`, then the records.
    ImageBuilder& area(size_t offset, const std::string& id,
                       const std::vector<ConfigRecord>& records);
    // Records without a header, from `offset` on.
    ImageBuilder& records(size_t offset, const std::vector<ConfigRecord>& records);
    // Raw bytes at `offset`.
    ImageBuilder& put(size_t offset, const std::vector<uint8_t>& bytes);
    // Sets the RV checksum so that the sum of bytes 0 .. RV + 3 is zero.
    ImageBuilder& fix_checksum();

    // Offset of a keyword written by vpd(); throws when there is none.
    size_t keyword(const std::string& name) const;
    // Offset of the end tag written by vpd().
    size_t end_tag() const { return end_tag_; }
    const std::vector<uint8_t>& bytes() const { return image_; }

private:
    std::vector<uint8_t> image_;
    std::map<std::string, size_t> keywords_;
    size_t end_tag_ = 0;
};

// Sets byte rv + 3 so that the 8-bit sum of image bytes 0 .. rv + 3 is zero.
void fix_rv_checksum(std::vector<uint8_t>& image, size_t rv);
// The 8-bit sum of image bytes 0 .. end - 1.
uint8_t byte_sum(const std::vector<uint8_t>& image, size_t end);

inline constexpr MacAddress kMasterMac = {0x02, 0x5F, 0x3C, 0x00, 0x00, 0x00};

// The master image of the examples folder (1024 bytes): VPD with SN and RV,
// a "CONF" area at 256 with the MAC records of two ports for the placeholder
// address 02:5F:3C:00:00:00 (or `mac`, byte 5 below FEh, the later sets one
// and two above it) and the subsystem IDs, a "P&G " area at 512.
std::vector<uint8_t> master_image(const MacAddress& mac = kMasterMac);
// The master image with its VPD replaced by one made of `keywords` (with the
// master's identifier string), end tags behind it up to offset 127 so that
// every byte the scan reads is a tag, the checksum set when `fix` is.
std::vector<uint8_t> master_with_vpd(const std::vector<VpdKeyword>& keywords, bool fix = true);

// Offsets of the slots on 8-byte boundaries that hold a record (marker 55h)
// for register `address`, anywhere in the image.
std::vector<size_t> record_slots(const std::vector<uint8_t>& image, uint16_t address);
// Bytes 4..7 of the record slot at `slot`.
std::vector<uint8_t> record_value(const std::vector<uint8_t>& image, size_t slot);

}  // namespace testsupport
