// What the tool's commands do with an image, worked out by the tool's own
// image code (image/): the patch of -P -M, the verification extracts of -c,
// the length check every command that reads a RAW file makes. check's
// findings explain these endings; the endings themselves come from here.
#pragma once

#include <array>
#include <string>

#include "talvoimg/decode.h"

namespace tv::talvoimg {

// The runs whose ending check foretells. `next_run` is any later run of the
// tool on the board once the configuration loader has applied the image.
enum class Command { program, program_mac, compare, verify, next_run };
inline constexpr int kCommandCount = 5;
// "-P", "-P -M", "-c", "-V", "next run".
const char* command_name(Command c);

// An ending: 0 when the run succeeds, else the code of its error line;
// kDependsOnAddress when the patch meets different endings for different
// addresses.
inline constexpr int kDependsOnAddress = -1;
using Endings = std::array<int, kCommandCount>;

inline int& ending(Endings& e, Command c) {
    return e[static_cast<int>(c)];
}
inline int ending(const Endings& e, Command c) {
    return e[static_cast<int>(c)];
}

// The endings of -P FILE, -P FILE -M ADDR, -c FILE on the board that -P FILE
// -M ADDR programmed (on the board -P FILE programmed when the patch fails),
// and -V FILE on the board -P FILE programmed, for an EEPROM of
// `eeprom_size` bytes. The patch is tried with a few addresses and port
// counts (kProbes). A loader record on the vendor or device ID makes -c, -V
// and the next run end with ERROR 040.
Endings predict(const Bytes& image, long eeprom_size);

// The addresses (with their port counts) predict tries -P -M with.
struct Probe {
    const char* mac;
    int ports;
};
inline constexpr Probe kProbes[] = {{"025f3c112233", 2}, {"a4b1c6d9e8f7", 1}};

// The code of the ending of -P FILE -M `mac` on a board with `ports` ports,
// and of -c FILE on the board it programmed (or -P FILE programmed).
struct ProbeEndings {
    int patch;
    int compare;
};
ProbeEndings probe(const Bytes& image, long eeprom_size, const Probe& p);

}  // namespace tv::talvoimg
