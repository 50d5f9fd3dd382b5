// slot: the parser of the PCI address pattern and its match.
#include "common/slot.h"

namespace tv::slot {

namespace {

constexpr uint32_t kDomainMax = 0x7FFFFFFF;
constexpr uint32_t kBusMax = 0xFF;
constexpr uint32_t kDeviceMax = 0x1F;
constexpr uint32_t kFunctionMax = 0x7;

// One part: empty or "*" leaves `value` empty; otherwise hexadecimal digits
// up to `max`. False when the part is malformed or out of range.
bool parse_part(std::string_view text, uint32_t max, std::optional<uint32_t>& value) {
    value.reset();
    if (text.empty() || text == "*") return true;
    uint32_t v = 0;
    for (char c : text) {
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        v = v * 16 + digit;  // v <= max < 2^31 here, so no overflow
        if (v > max) return false;
    }
    value = v;
    return true;
}

bool fits(const std::optional<uint32_t>& want, uint32_t have) {
    return !want || *want == have;
}

}  // namespace

std::optional<SlotPattern> parse_slot(std::string_view text) {
    SlotPattern p;
    // [[domain:]bus:] before the last colon, [dev][.[func]] after it; the
    // head splits at its first colon, so a third colon makes the bus
    // malformed.
    const size_t last_colon = text.rfind(':');
    if (last_colon != std::string_view::npos) {
        std::string_view head = text.substr(0, last_colon);
        text = text.substr(last_colon + 1);
        const size_t colon = head.find(':');
        if (colon != std::string_view::npos) {
            if (!parse_part(head.substr(0, colon), kDomainMax, p.domain)) return std::nullopt;
            head = head.substr(colon + 1);
        }
        if (!parse_part(head, kBusMax, p.bus)) return std::nullopt;
    }
    const size_t dot = text.find('.');
    if (dot != std::string_view::npos) {
        if (!parse_part(text.substr(dot + 1), kFunctionMax, p.function)) return std::nullopt;
        text = text.substr(0, dot);
    }
    if (!parse_part(text, kDeviceMax, p.device)) return std::nullopt;
    return p;
}

bool slot_matches(const SlotPattern& pattern, uint32_t domain, uint32_t bus, uint32_t device,
                  uint32_t function) {
    return fits(pattern.domain, domain) && fits(pattern.bus, bus) && fits(pattern.device, device) &&
           fits(pattern.function, function);
}

}  // namespace tv::slot
