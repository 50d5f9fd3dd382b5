// Writes the seed inputs of the options, image and mac targets into
// <folder>/options, <folder>/image and <folder>/mac (the committed
// tests/fuzz/corpus). The machine_file seeds are plain machine files kept
// in the corpus by hand.
//
// Usage: fuzz_make_seeds <corpus folder> <examples/master.raw>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/image_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using Bytes = std::vector<uint8_t>;

// Creates the parent folders first, so the corpus folder need not exist. A file that cannot be
// opened leaves the stream failed, so the check after the write catches that too.
void Write(const fs::path& file, const Bytes& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

Bytes Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    // Stream buffer iterators take the bytes raw, with no whitespace skipped; the empty braces are
    // the end-of-stream iterator.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Command lines: the arguments, each ended by a NUL byte.
void WriteOptions(const fs::path& dir) {
    const std::vector<std::vector<std::string>> lines = {
        {"-l"},
        {"-R", "board.raw", "-v"},
        {"-P", "master.raw", "-M", "025f3c112233", "-v"},
        {"-V", "master.raw", "-x", "1"},
        {"-c", "master.raw", "-b", "2", "-d", "0"},
        {"-e"},
        {"-e", "ff", "-n", "Talvo#1"},
        {"-G", "-y", "1F5A", "-z", "7A20"},
        {"-a", "-m", "-i", "E000", "-w"},
        {"-M", "025f3c112233"},
        {"/l", "/x", "0x10"},
        {"-Rboard.raw", "-vw"},
        {"-R", "board.raw", "--", "left"},
        {"-b", " -1", "-d", "5", "-a"},
        {"-h"},
    };
    // Names follow the position in the table, line-0 to line-14, so an entry put in the middle
    // renames the seeds behind it.
    int n = 0;
    for (const auto& words : lines) {
        Bytes input;
        for (const std::string& w : words) {
            input.insert(input.end(), w.begin(), w.end());
            // The last word gets its NUL too: -x and 1 become the five bytes '-', 'x', 0, '1', 0.
            input.push_back('\0');
        }
        Write(dir / ("line-" + std::to_string(n++)), input);
    }
}

// Images of the kinds the tool meets and of the malformed kinds it refuses.
std::vector<Bytes> Images(const Bytes& master) {
    std::vector<Bytes> images = {master, Bytes(2048, 0xFF), Bytes(256, 0x00)};
    // Records from 256 to the end of a 2048-byte image: the largest extract.
    ImageBuilder b(2048);
    b.vpd("T2", {vpd_text("SN", "TV2000A112233"), vpd_rv(3)}).fix_checksum();
    std::vector<ConfigRecord> records;
    // The count belongs to the 2048-byte size and the start at 256, so change the three together.
    // The first field rises by four, from 0x0200 to 0x0578 for a = 222.
    for (uint16_t a = 0; a < 223; ++a)
        records.push_back({static_cast<uint16_t>(0x0200 + 4 * a), a});
    b.area(256, "CONF", records);
    images.push_back(b.bytes());
    images.push_back(ImageBuilder(512).put(0, {0x90, 0x03, 0x00, 'R', 'V', 0x00, 0x78}).bytes());
    // The serial number has five characters, where the other images built with one have thirteen.
    images.push_back(ImageBuilder(512).vpd("T2", {vpd_text("SN", "short")}).bytes());
    images.push_back(
        ImageBuilder(512).vpd("T2", {vpd_rv(2), vpd_text("SN", "TV2000A112233")}).bytes());
    images.push_back(ImageBuilder(1024).area(768, "P&G ", {{0x0150, 1}}).bytes());
    // The length 0x7E is 126 behind a three-byte header, so the block ends at offset 129, just
    // past the first 128 bytes.
    images.push_back(ImageBuilder(256).put(0, {0x90, 0x7E, 0x00, 'S', 'N', 0x7B}).bytes());
    return images;
}

// Image target: control byte (size index, verbose), MAC address, image.
void WriteImages(const fs::path& dir, const std::vector<Bytes>& images) {
    int n = 0;
    for (const Bytes& image : images) {
        for (uint8_t size_index : {1, 2, 3}) {
            // Bit 2 follows the parity of the running number. With three sizes for each image the
            // parity shifts from one image to the next: the first gets 1, 6, 3 and the second 5,
            // 2, 7, so two neighbours cover all six combinations.
            Bytes input = {static_cast<uint8_t>(size_index | (n % 2 ? 4 : 0)),
                           0x02,
                           0x5F,
                           0x3C,
                           0x11,
                           0x22,
                           0x33};
            // The image starts at offset 7, behind the control byte and the six address bytes.
            input.insert(input.end(), image.begin(), image.end());
            Write(dir / ("image-" + std::to_string(n++)), input);
        }
    }
}

// Mac target: control byte, digit count, 16 bytes of mac_addr, an address to
// increment, image.
void WriteMacs(const fs::path& dir, const Bytes& master) {
    struct Case {
        uint8_t control;
        std::string text;
        Bytes address;
    };
    // Several addresses end in FF bytes so that adding one has to carry: 00 FF FF becomes 01 00
    // 00. The texts vary in case, length, trailing blanks and one digit that is not hexadecimal.
    const std::vector<Case> cases = {
        {0x0A, "025f3c112233", {0x02, 0x5F, 0x3C, 0x00, 0x00, 0x00}},
        {0x22, "025F3C112233", {0x02, 0x5F, 0x3C, 0x00, 0xFF, 0xFF}},
        {0x0A, "025f3cfffffe", {0x02, 0x5F, 0x3C, 0xFF, 0xFF, 0xFF}},
        {0x03, "025f3c11223g", {0x02, 0x5F, 0x3C, 0xFF, 0xFF, 0xFE}},
        {0x12, "025f3c112233", {}},
        {0x0E, "025f3c1122334455", {}},
        {0x06, "025f3c11 \t", {}},
        {0x0B, "025f3c112233 \t", {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The count stays 12 whatever the length of the text, so the 8-digit and 16-digit texts
        // disagree with it.
        Bytes input = {c.control, 12};
        Bytes text = Text(c.text);
        // Pads the field to its fixed width. The 16-digit text fills it completely and leaves no
        // zero byte at its end.
        text.resize(16, 0x00);
        input.insert(input.end(), text.begin(), text.end());
        Bytes address = c.address;
        // An address left empty in the table becomes six zero bytes, which keeps the image at
        // offset 24 (2 + 16 + 6) in every seed.
        address.resize(6, 0x00);
        input.insert(input.end(), address.begin(), address.end());
        input.insert(input.end(), master.begin(), master.end());
        Write(dir / ("mac-" + std::to_string(n++)), input);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <corpus folder> <master.raw>\n", argv[0]);
        return 2;
    }
    try {
        const fs::path corpus = argv[1];
        // The master is read before anything is written, so a wrong path leaves the corpus as it
        // was.
        const Bytes master = Read(argv[2]);
        WriteOptions(corpus / "options");
        WriteImages(corpus / "image", Images(master));
        WriteMacs(corpus / "mac", master);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
