// EEPROM images: the area search, the VPD keyword scan, the verification
// extract and the VPD patch over arbitrary bytes. Each either returns or
// refuses the image with "Unknown VPD code" / "VPD length error" (67) or a
// wrong SN length (68), and none reads or writes outside its part of the
// image.
//
// Input: byte 0 chooses the EEPROM size (bits 0-1) and verbose mode (bit 2),
// bytes 1..6 are the MAC address for the patch, the rest is the image (zero
// beyond its end, as the tool reads a short file).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/mtutil.h"
#include "app/talvovpd.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/in_process.h"

namespace {

namespace mt = tv::mtutil;
using tv::talvovpd::kBufferSize;
using Bytes = std::vector<uint8_t>;

constexpr int kSizes[] = {256, 512, 1024, 2048};
// The VPD routines read at most up to this offset (the last keyword length
// byte they may look at is 129).
constexpr size_t kVpdReadEnd = 130;
constexpr int32_t kNotTouched = 0xDEAD;

// The image in a heap block of the tool's buffer size, so that ASan sees an
// access past the buffer and the poisoning marks the part past the image.
struct Image {
    std::unique_ptr<uint8_t[]> bytes = std::make_unique<uint8_t[]>(kBufferSize);
    int length = 0;
    uint8_t* data() const { return bytes.get(); }
    Bytes Copy() const { return Bytes(data(), data() + kBufferSize); }
};

void CheckRomSection(const Image& image, const uint8_t* header) {
    fuzz::PoisonTail guard(image.data(), kBufferSize, image.length);
    int32_t offset = kNotTouched;
    const int rc = mt::FindRomSection(image.data(), image.length, header, &offset);
    FUZZ_CHECK(rc == 0 || rc == 1);
    if (rc == 1) {
        FUZZ_CHECK(offset == kNotTouched);
        return;
    }
    FUZZ_CHECK(offset % 256 == 0 && offset + 8 <= image.length);
    FUZZ_CHECK(std::memcmp(image.data() + offset, header, 8) == 0);
}

// What FindVpdKey gave: the record's offset, -1 for none, or kRefused when
// it ended the run (67).
constexpr int kRefused = -2;
int CheckVpdKey(const Image& image, const char* keyword) {
    fuzz::PoisonTail guard(image.data(), kBufferSize, kVpdReadEnd);
    int found = -1;
    const int ending = fuzz::Ending([&] { found = mt::FindVpdKey(image.data(), keyword); });
    fuzz::RequireEnding("FindVpdKey", ending, {fuzz::kReturned, 67});
    if (ending != fuzz::kReturned) return kRefused;
    FUZZ_CHECK(found >= -1 && found < mt::kVpdAreaEnd);
    if (found >= 0) {
        const uint8_t* record = image.data() + found;
        // Found by its name: the record's length byte may run it past offset
        // 128; the patch and the extract check the bytes they use (below).
        FUZZ_CHECK(record[0] == keyword[0] && record[1] == keyword[1]);
    }
    return found;
}

struct Extract {
    int ending = fuzz::kReturned;
    int rc = 0;
    int32_t count = 0;
    Bytes bytes;
};

// One extract into a destination of exactly kVerifyExtractMax bytes.
Extract RunExtract(const Image& image) {
    fuzz::PoisonTail guard(image.data(), kBufferSize, image.length);
    auto destination = std::make_unique<uint8_t[]>(mt::kVerifyExtractMax);
    Extract x;
    x.ending = fuzz::Ending([&] {
        x.rc =
            mt::SetupDataForVerification(image.data(), image.length, destination.get(), &x.count);
    });
    fuzz::RequireEnding("SetupDataForVerification", x.ending, {fuzz::kReturned, 67});
    if (x.ending != fuzz::kReturned) return x;
    FUZZ_CHECK(x.rc == 0 || x.rc == -1);
    FUZZ_CHECK(x.count >= 0 && x.count <= mt::kVerifyExtractMax);
    x.bytes.assign(destination.get(), destination.get() + x.count);
    return x;
}

// Two extracts of one image are equal, and an image without VPD is never
// refused for its VPD.
void CheckExtract(const Image& image) {
    const Bytes before = image.Copy();
    const Extract first = RunExtract(image);
    const Extract second = RunExtract(image);
    FUZZ_CHECK(image.Copy() == before);
    FUZZ_CHECK(first.ending == second.ending);
    if (!tv::image::has_vpd(image.data())) FUZZ_CHECK(first.ending == fuzz::kReturned);
    if (first.ending != fuzz::kReturned) return;
    FUZZ_CHECK(first.rc == second.rc);
    if (first.rc == 0) FUZZ_CHECK(first.bytes == second.bytes);
}

// After a patch that returned: the serial-number tail spells bytes 3..5 of
// the address, bytes 0 .. RV + 3 add up to zero, and nothing else changed.
void CheckPatched(const Bytes& before, const Image& image, int sn, const uint8_t* mac) {
    const uint8_t* after = image.data();
    const int rv = mt::FindVpdKey(after, "RV");
    FUZZ_CHECK(rv >= 0);
    char tail[mt::kSnTailLength + 1];
    std::snprintf(tail, sizeof tail, "%02X%02X%02X", mac[3], mac[4], mac[5]);
    FUZZ_CHECK(std::memcmp(after + sn + mt::kSnTailStart, tail, mt::kSnTailLength) == 0);
    unsigned sum = 0;
    for (int i = 0; i <= rv + 3; ++i) sum += after[i];
    FUZZ_CHECK(sum % 256 == 0);
    for (int i = 0; i < kBufferSize; ++i) {
        const bool tail_byte = i >= sn + mt::kSnTailStart && i < sn + mt::kSnTailStart + 6;
        if (!tail_byte && i != rv + 3) FUZZ_CHECK(after[i] == before[i]);
    }
}

// `sn` is what the scan for "SN" gave on the unpatched image.
void CheckPatch(const Image& image, const uint8_t* mac, int sn) {
    const Bytes before = image.Copy();
    int ending;
    {
        fuzz::PoisonTail guard(image.data(), kBufferSize, kVpdReadEnd);
        ending = fuzz::Ending([&] { mt::PatchTheVpd(image.data(), mac); });
    }
    fuzz::RequireEnding("PatchTheVpd", ending, {fuzz::kReturned, 67, 68});
    if (!tv::image::has_vpd(before.data()) || sn == -1) {
        FUZZ_CHECK(ending == fuzz::kReturned && image.Copy() == before);
    } else if (sn == kRefused) {
        FUZZ_CHECK(ending == 67);
    } else if (ending == fuzz::kReturned) {
        CheckPatched(before, image, sn, mac);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::StartTool();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testsupport::reset_all_state();
    fuzz::Input in(data, size);
    const uint8_t control = in.Byte();
    tv::mtutil::set_verbose((control & 4) != 0);
    uint8_t mac[6];
    in.Take(mac, sizeof mac);
    Image image;
    image.length = kSizes[control & 3];
    in.Take(image.data(), static_cast<size_t>(image.length));
    std::memset(image.data() + image.length, 0, kBufferSize - image.length);

    CheckRomSection(image, mt::ConfigAreaIdStr);
    CheckRomSection(image, mt::PigAreaIdStr);
    const int sn = CheckVpdKey(image, "SN");
    CheckVpdKey(image, "RV");
    CheckExtract(image);
    CheckPatch(image, mac, sn);
    return 0;
}
