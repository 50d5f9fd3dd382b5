// slot: a PCI address pattern "[[[[domain]:]bus]:][dev][.[func]]" in
// hexadecimal, as the PCI tools of Linux take it after -s.
//
// Every part may be left out or given as "*", and then matches any value:
// "01:00.0" is one function, "1:" every function on bus 1, "3" device 3 on
// any bus, ".1" function 1 of every device, "0000:02:00.0" names the domain
// too, "" and "*" match everything. Ranges: domain 0..7fffffff, bus 0..ff,
// device 0..1f, function 0..7; hexadecimal digits only (no "0x", no sign, no
// blanks), any number of leading zeros. Anything else is malformed.
//
// The unit holds no state: parse_slot() reads the text into a SlotPattern,
// slot_matches() compares a pattern with an address.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tv::slot {

// The parsed pattern; an empty field matches every value.
struct SlotPattern {
    std::optional<uint32_t> domain;
    std::optional<uint32_t> bus;
    std::optional<uint32_t> device;
    std::optional<uint32_t> function;
};

// The pattern in `text`, or nothing when the text is malformed.
std::optional<SlotPattern> parse_slot(std::string_view text);

// True when the function at domain:bus:device.function fits `pattern`.
bool slot_matches(const SlotPattern& pattern, uint32_t domain, uint32_t bus, uint32_t device,
                  uint32_t function);

}  // namespace tv::slot
