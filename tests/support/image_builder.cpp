/*
 * Builds adapter images in memory and reads them back at byte level. ImageBuilder holds one buffer
 * of fixed size, and its writers for VPD, areas and records all end in put(), so a write past the
 * end throws instead of growing the image. vpd() has to run before fix_checksum(), because it
 * notes the keyword offsets through which the checksum byte is found. The two master functions
 * call the builder in that order, while the free functions work on a plain byte vector.
 */
#include "tests/support/image_builder.h"

#include <algorithm>
#include <stdexcept>

namespace testsupport {

VpdKeyword vpd_text(const std::string& name, const std::string& text) {
    return {name, std::vector<uint8_t>(text.begin(), text.end())};
}

VpdKeyword vpd_rv(size_t reserved) {
    return {"RV", std::vector<uint8_t>(1 + reserved, 0x00)};
}

std::vector<ConfigRecord> mac_records(uint16_t low, const MacAddress& mac) {
    // Byte 0 goes to the low end because record_bytes() writes the low byte first:
    // 02:5F:3C:00:00:00 gives 0x003C5F02, which lands in the image as 02 5F 3C 00.
    const uint32_t first =
        mac[0] | mac[1] << 8 | mac[2] << 16 | static_cast<uint32_t>(mac[3]) << 24;
    const uint32_t second = mac[4] | mac[5] << 8;
    return {{low, first}, {static_cast<uint16_t>(low + 4), second}};
}

std::array<uint8_t, 8> record_bytes(const ConfigRecord& r) {
    return {0x55,
            r.control,
            static_cast<uint8_t>(r.address),
            static_cast<uint8_t>(r.address >> 8),
            static_cast<uint8_t>(r.value),
            static_cast<uint8_t>(r.value >> 8),
            static_cast<uint8_t>(r.value >> 16),
            static_cast<uint8_t>(r.value >> 24)};
}

ImageBuilder::ImageBuilder(size_t size, uint8_t fill) : image_(size, fill) {}

ImageBuilder& ImageBuilder::put(size_t offset, const std::vector<uint8_t>& bytes) {
    if (offset + bytes.size() > image_.size()) throw std::out_of_range("image builder: put");
    std::copy(bytes.begin(), bytes.end(), image_.begin() + static_cast<ptrdiff_t>(offset));
    return *this;
}

ImageBuilder& ImageBuilder::vpd(const std::string& identifier,
                                const std::vector<VpdKeyword>& keywords) {
    std::vector<uint8_t> out = {0x82, static_cast<uint8_t>(identifier.size()),
                                static_cast<uint8_t>(identifier.size() >> 8)};
    out.insert(out.end(), identifier.begin(), identifier.end());
    const size_t vpd_r = out.size();
    // The length is known only once the keywords are in, so two zero bytes hold its place until
    // then.
    out.insert(out.end(), {0x90, 0x00, 0x00});
    // Offsets from an earlier call would point into the replaced VPD. A name given twice keeps the
    // offset of its last record.
    keywords_.clear();
    for (const VpdKeyword& k : keywords) {
        keywords_[k.name] = out.size();
        out.insert(out.end(), k.name.begin(), k.name.end());
        out.push_back(static_cast<uint8_t>(k.data.size()));
        out.insert(out.end(), k.data.begin(), k.data.end());
    }
    // The item's own 3 bytes of tag and length are not counted: in the master VPD it starts at 34
    // and the end tag is at 127, which gives 90.
    const size_t length = out.size() - vpd_r - 3;
    out[vpd_r + 1] = static_cast<uint8_t>(length);
    out[vpd_r + 2] = static_cast<uint8_t>(length >> 8);
    end_tag_ = out.size();
    out.push_back(0x78);
    return put(0, out);
}

ImageBuilder& ImageBuilder::records(size_t offset, const std::vector<ConfigRecord>& records) {
    for (const ConfigRecord& r : records) {
        const auto b = record_bytes(r);
        put(offset, std::vector<uint8_t>(b.begin(), b.end()));
        offset += b.size();
    }
    return *this;
}

ImageBuilder& ImageBuilder::area(size_t offset, const std::string& id,
                                 const std::vector<ConfigRecord>& list) {
    if (id.size() != 4) throw std::invalid_argument("image builder: area id needs 4 characters");
    // "CONF" becomes 0x464E4F43, so the low-byte-first record shows the characters in reading
    // order. The casts keep a character above 7Fh from being sign-extended over the others.
    const uint32_t value = static_cast<uint8_t>(id[0]) | static_cast<uint8_t>(id[1]) << 8 |
                           static_cast<uint8_t>(id[2]) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(id[3])) << 24;
    // The header is itself a record, for register 0x013C, so record_slots() finds area headers
    // under that address.
    records(offset, {{0x013C, value, 0x0F}});
    return records(offset + 8, list);
}

ImageBuilder& ImageBuilder::fix_checksum() {
    fix_rv_checksum(image_, keyword("RV"));
    return *this;
}

size_t ImageBuilder::keyword(const std::string& name) const {
    const auto it = keywords_.find(name);
    if (it == keywords_.end()) throw std::out_of_range("image builder: no keyword " + name);
    return it->second;
}

uint8_t byte_sum(const std::vector<uint8_t>& image, size_t end) {
    unsigned sum = 0;
    for (size_t i = 0; i < end; ++i) sum += image.at(i);
    return static_cast<uint8_t>(sum);
}

void fix_rv_checksum(std::vector<uint8_t>& image, size_t rv) {
    // The sum stops before the checksum byte, so an old value there does not matter and a second
    // call changes nothing. A sum of 0x30 stores 0xD0; a sum of 0 gives 0x100, which the cast cuts
    // to 0.
    image.at(rv + 3) = static_cast<uint8_t>(0x100 - byte_sum(image, rv + 3));
}

std::vector<size_t> record_slots(const std::vector<uint8_t>& image, uint16_t address) {
    std::vector<size_t> slots;
    for (size_t at = 0; at + 8 <= image.size(); at += 8)
        if (image[at] == 0x55 && image[at + 2] == (address & 0xFF) && image[at + 3] == address >> 8)
            slots.push_back(at);
    return slots;
}

std::vector<uint8_t> record_value(const std::vector<uint8_t>& image, size_t slot) {
    return {image.begin() + static_cast<std::ptrdiff_t>(slot + 4),
            image.begin() + static_cast<std::ptrdiff_t>(slot + 8)};
}

std::vector<uint8_t> master_image(const MacAddress& first) {
    // The RV reserved space pads the VPD-R item so that the end tag is the
    // last byte of the VPD area (offset 127): every byte the VPD scan reads is
    // a valid tag.
    ImageBuilder b(1024);
    // The 31-character identifier puts the first keyword at 37, SN takes 16 bytes and RV 3 + 1 +
    // 70, so the end tag falls at 37 + 16 + 74 = 127. Changing either text means changing the 70.
    b.vpd("Talvo2 Gigabit Ethernet Adapter", {vpd_text("SN", "TV20001000000"), vpd_rv(70)});
    b.fix_checksum();

    std::vector<ConfigRecord> conf;
    auto add = [&conf](const std::vector<ConfigRecord>& more) {
        conf.insert(conf.end(), more.begin(), more.end());
    };
    // Ports 1 and 2 and the third address set, as the patch derives them
    // for two ports, then the second copies of addresses 1 and 2.
    MacAddress mac[3] = {first, first, first};
    mac[1][5] = static_cast<uint8_t>(first[5] + 1);
    mac[2][5] = static_cast<uint8_t>(first[5] + 2);
    add(mac_records(0x0100, mac[0]));
    add(mac_records(0x0108, mac[1]));
    add(mac_records(0x0110, mac[2]));
    add(mac_records(0x0F24, mac[0]));
    add(mac_records(0x0FA4, mac[1]));
    // Subsystem vendor 0x1F5A, subsystem 0x0001, through the mirror of
    // configuration space (offset 0x2C).
    add({{0x1C2C, 0x00011F5A}});
    // Header and 11 records fill bytes 256 to 351, clear of the next area.
    b.area(256, "CONF", conf);
    b.area(512, "P&G ", {{0x0150, 0x00000001}, {0x0154, 0x00000000}});
    return b.bytes();
}

std::vector<uint8_t> master_with_vpd(const std::vector<VpdKeyword>& keywords, bool fix) {
    std::vector<uint8_t> image = master_image();
    ImageBuilder b(128);
    // Keywords may take 90 bytes in all, their 3-byte heads included; beyond that the end tag no
    // longer fits and put() throws.
    b.vpd("Talvo2 Gigabit Ethernet Adapter", keywords);
    b.put(b.end_tag(), std::vector<uint8_t>(128 - b.end_tag(), 0x78));
    // Needs an "RV" among the keywords, else keyword() throws.
    if (fix) b.fix_checksum();
    std::copy(b.bytes().begin(), b.bytes().end(), image.begin());
    return image;
}

}  // namespace testsupport
