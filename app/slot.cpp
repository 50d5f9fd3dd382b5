// slot: the -s address pattern, its parser and its match against the
// scanned adapter records.
#include "app/slot.h"

#include <string_view>

namespace tv::slot {

namespace {

constexpr long kAny = -1;  // a part left out or given as "*"
constexpr long kDomainMax = 0x7FFFFFFF;
constexpr long kBusMax = 0xFF;
constexpr long kDeviceMax = 0x1F;
constexpr long kFunctionMax = 0x7;

struct Pattern {
    long domain = kAny, bus = kAny, device = kAny, function = kAny;
};

bool selected = false;  // -s was given
Pattern pattern;        // what it selects

// One part: empty or "*" is kAny; otherwise hexadecimal digits up to `max`.
bool parse_part(std::string_view text, long max, long& value) {
    if (text.empty() || text == "*") {
        value = kAny;
        return true;
    }
    long v = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        v = v * 16 + digit;
        if (v > max) return false;
    }
    value = v;
    return true;
}

}  // namespace

bool parse(const char* text) {
    std::string_view rest(text);
    Pattern p;
    // [[domain:]bus:] before the last colon, [dev][.[func]] after it.
    const size_t last_colon = rest.rfind(':');
    if (last_colon != std::string_view::npos) {
        std::string_view head = rest.substr(0, last_colon);
        rest = rest.substr(last_colon + 1);
        const size_t colon = head.find(':');
        if (colon != std::string_view::npos) {
            if (!parse_part(head.substr(0, colon), kDomainMax, p.domain)) return false;
            head = head.substr(colon + 1);
        }
        if (!parse_part(head, kBusMax, p.bus)) return false;
    }
    const size_t dot = rest.find('.');
    if (dot != std::string_view::npos) {
        if (!parse_part(rest.substr(dot + 1), kFunctionMax, p.function)) return false;
        rest = rest.substr(0, dot);
    }
    if (!parse_part(rest, kDeviceMax, p.device)) return false;
    pattern = p;
    selected = true;
    return true;
}

bool given() {
    return selected;
}

bool matches(const mtlib::mtlib_pci_device& d) {
    auto fits = [](long want, long have) { return want == kAny || want == have; };
    return fits(pattern.domain, 0) && fits(pattern.bus, d.bus) && fits(pattern.device, d.device) &&
           fits(pattern.function, d.function);
}

void reset_state() {
    selected = false;
    pattern = Pattern{};
}

}  // namespace tv::slot
