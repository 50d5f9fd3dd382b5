// The tool's runs on an image, step by step as the tool takes them: the RAW
// file is read (longer than the EEPROM: ERROR 034 for every command), -P -M
// patches it with the tool's own patch_board, -c builds the extract of the
// EEPROM first and of the file second (a malformed VPD ends the run with 067
// at the first of them, an extract that cannot be built or two extracts that
// differ end it with 017). A board whose loader records change its IDs is
// not found by any run after the one that programmed it (040).
#include "talvoimg/predict.h"

#include <algorithm>

#include "image/layout.h"
#include "image/patch.h"
#include "talvoimg/check.h"
#include "talvoimg/tool_view.h"

namespace tv::talvoimg {
namespace {

constexpr int kRawFileTooLong = 34;
constexpr int kVerifyError = 17;
constexpr int kNoAdapter = 40;

// -c FILE with `eeprom` on the board.
int compare(const Bytes& eeprom, const Bytes& file, long size) {
    Bytes a, b;
    if (int code = extract_ending(eeprom, size, a)) return code;
    if (int code = extract_ending(file, size, b)) return code;
    return a == b ? 0 : kVerifyError;
}

}  // namespace

const char* command_name(Command c) {
    static constexpr const char* kNames[kCommandCount] = {"-P", "-P -M", "-c", "-V", "next run"};
    return kNames[static_cast<int>(c)];
}

ProbeEndings probe(const Bytes& image, long eeprom_size, const Probe& p) {
    const long size = eeprom_size_for(image, eeprom_size);
    if (static_cast<long>(image.size()) > size) return {kRawFileTooLong, kRawFileTooLong};
    const Bytes file = tool_buffer(image);
    Bytes board = file;
    const image::BoardPatch patch =
        image::patch_board(board.data(), static_cast<int32_t>(image.size()), p.mac, p.ports);
    const int patch_code = patch.fault().code;
    if (patch_code != 0) board = file;
    std::fill(board.begin() + size, board.end(), 0);  // the EEPROM holds `size` bytes
    return {patch_code, compare(board, file, size)};
}

Endings predict(const Bytes& image, long eeprom_size) {
    Endings e{};
    const long size = eeprom_size_for(image, eeprom_size);
    if (static_cast<long>(image.size()) > size) {
        e.fill(kRawFileTooLong);
        ending(e, Command::next_run) = 0;
        return e;
    }
    bool first = true;
    for (const Probe& p : kProbes) {
        const ProbeEndings r = probe(image, eeprom_size, p);
        int& patch = ending(e, Command::program_mac);
        int& comp = ending(e, Command::compare);
        if (first) {
            patch = r.patch;
            comp = r.compare;
            first = false;
            continue;
        }
        if (patch != r.patch) patch = kDependsOnAddress;
        if (comp != r.compare) comp = kDependsOnAddress;
    }
    // A loader record on the IDs: once -P or -P -M reloaded the board, the
    // tool no longer finds it.
    const Decoded d = decode(image);
    if (std::any_of(d.risks.begin(), d.risks.end(),
                    [](const LoaderRisk& r) { return r.kind == "ids" && !r.known; }))
        for (Command c : {Command::compare, Command::verify, Command::next_run})
            ending(e, c) = kNoAdapter;
    return e;
}

}  // namespace tv::talvoimg
