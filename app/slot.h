// slot: adapter selection by PCI address, -s [[[[domain]:]bus]:][dev][.[func]],
// in hexadecimal as the PCI tools of Linux take it.
//
// Every part may be left out or given as "*", and then matches any value:
// "01:00.0" is one function, "1:" every function on bus 1, "3" device 3 on
// any bus, ".1" function 1 of every device, "0000:02:00.0" names the domain
// too. Ranges: domain 0..7fffffff, bus 0..ff, device 0..1f, function 0..7;
// digits only, no "0x". The adapters the tool reaches are all in domain 0
// (the PCI BIOS interface has no domain), so another domain matches none.
//
// -s counts as one adapter selection like -n, -x and -b/-d. It picks the
// adapter from the scanned list by its address alone: no other adapter is
// opened. When it matches several adapters the run stops with code 45 and
// names them; when it matches none, with code 41.
#pragma once

#include "mtlib/mtlib.h"

namespace tv::slot {

// Reads the -s text into the selection. False when the text is malformed
// (the selection is then left as it was).
bool parse(const char* text);
// True once -s has been read.
bool given();
// True when the record lies at the selected address.
bool matches(const mtlib::mtlib_pci_device& device);

// Forgets the selection.
void reset_state();

}  // namespace tv::slot
