// The survey of the adapters: a child process installs the tool's backend,
// lists the adapters of the tool's table and reads three things of each one
// through the library's peek (three peeks: the chip identifier, the port
// register and the six bytes of MAC address 1 through one mapping). The
// library's mapping table (20 entries a process, one per peek, never handed
// out again) would soon run out, so the child brings the library back to its
// start state before each adapter: every mapping of a peek is released before
// it returns, and the survey holds no claim, so nothing is lost. One child
// for all adapters costs one fork, not one per adapter, and its lines go out
// in one write, waking the station once.
//
// The child reports one line per adapter on a pipe:
//   BUS DEVICE FUNCTION VENDOR DEVICE_ID CHIP PORTS MAC READABLE
// (decimal, except the MAC as 12 hex digits).
#include "line/survey.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <tuple>

#include "common/backend.h"
#include "line/process.h"
#include "mtlib/chips.h"
#include "mtlib/mtlib.h"
#include "mtlib/talvo_regs.h"

namespace talvoline {
namespace {

namespace regs = tv::regs;

constexpr int kChildFailed = 1;

// The tool's table of supported adapters, zero-terminated, as the tool scans
// with no -y/-z.
std::vector<::mtlib::mtlib_pci_id> id_table() {
    std::vector<::mtlib::mtlib_pci_id> ids;
    for (const auto& entry : tv::chips::kSupportedIds)
        ids.push_back({entry.vendor_id, entry.device_id});
    ids.push_back({0, 0});
    return ids;
}

// Reads one adapter and appends its line to `out`.
void read_adapter(const ::mtlib::mtlib_pci_device& record, std::string& out) {
    ::mtlib::reset_state();  // a fresh mapping table for this adapter's peeks
    ::mtlib::mtlib_handle_t handle = nullptr;
    std::uint8_t chip = 0, port_register = 0;
    Mac mac = 0;
    bool readable = ::mtlib::mtlib_init(&handle) == 0 &&
                    ::mtlib::mtlib_peek_in8(handle, &record, regs::kChipId, &chip) == 0;
    if (readable) {
        const std::uint16_t port_offset = tv::chips::port_register(tv::chips::find(chip));
        readable = ::mtlib::mtlib_peek_in8(handle, &record, port_offset, &port_register) == 0;
        std::uint8_t bytes[regs::kMacLength] = {};
        readable = readable && ::mtlib::mtlib_peek_bytes(handle, &record, regs::kMacAddress1,
                                                         regs::kMacLength, bytes) == 0;
        for (std::uint8_t byte : bytes) mac = mac << 8 | byte;
    }
    char line[160];
    int n = std::snprintf(line, sizeof line, "%u %u %u %u %u %u %d %s %d\n", record.bus,
                          record.device, record.function, record.vendor_id, record.device_id, chip,
                          tv::chips::port_count(tv::chips::find(chip), port_register),
                          mac_argument(mac).c_str(), readable ? 1 : 0);
    out.append(line, static_cast<size_t>(n));
}

[[noreturn]] void survey_child(int out) {
    if (auto problem = tv::select_backend()) {  // a bad machine file ends here with its line
        std::fprintf(stderr, "%s\n", problem->c_str());
        std::exit(kChildFailed);
    }
    ::mtlib::mtlib_handle_t handle = nullptr;
    if (int rc = ::mtlib::mtlib_init(&handle); rc != 0) {
        std::fprintf(stderr, "the adapter library did not start (code %d)\n", rc);
        _exit(kChildFailed);
    }
    auto ids = id_table();
    ::mtlib::mtlib_pci_device* list = nullptr;
    int count = 0;
    if (int rc = ::mtlib::mtlib_get_pci_device_list(handle, ids.data(), &list, &count); rc != 0) {
        const char* text = nullptr;
        ::mtlib::mtlib_get_last_error_msg(handle, &text);
        std::fprintf(stderr, "the adapter scan failed: %s\n", text ? text : "(no text)");
        _exit(kChildFailed);
    }
    std::string lines;
    for (int i = 0; i < count; ++i) read_adapter(list[i], lines);
    write_all(out, lines.data(), lines.size());
    _exit(0);
}

Board parse_board(const std::string& line) {
    std::istringstream in(line);
    Board b;
    unsigned vendor = 0, device = 0, chip = 0;
    std::string mac;
    int readable = 0;
    in >> b.bus >> b.device >> b.function >> vendor >> device >> chip >> b.ports >> mac >> readable;
    if (!in) throw SurveyFailed("unreadable survey line: " + line);
    b.vendor_id = static_cast<std::uint16_t>(vendor);
    b.device_id = static_cast<std::uint16_t>(device);
    b.chip_id = static_cast<std::uint8_t>(chip);
    b.chip = tv::chips::chip_name(b.chip_id);
    b.mac = parse_mac(mac).value_or(0);
    b.readable = readable != 0;
    return b;
}

}  // namespace

std::string Board::slot() const {
    char text[16];
    std::snprintf(text, sizeof text, "%02x:%02x.%x", bus & 0xFF, device & 0x1F, function & 7);
    return text;
}

std::vector<Board> survey_boards() {
    ChildOutput run = run_child([](int out) { survey_child(out); });
    if (run.status != 0) {
        std::string why = run.err;
        while (!why.empty() && why.back() == '\n') why.pop_back();
        if (why.empty()) why = "the adapter survey ended with status " + std::to_string(run.status);
        throw SurveyFailed(why);
    }
    std::vector<Board> boards;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) boards.push_back(parse_board(line));
    std::sort(boards.begin(), boards.end(), [](const Board& a, const Board& b) {
        return std::tie(a.bus, a.device, a.function) < std::tie(b.bus, b.device, b.function);
    });
    return boards;
}

}  // namespace talvoline
