#include "bench/bound.h"

namespace bench {
namespace {

__extension__ using u128 = unsigned __int128;
constexpr u128 kPitHz = 1193182;
constexpr u128 kTickNumerator = u128{65536} * 1'000'000'000u;  // one tick = this / kPitHz ns

// The configuration loader's waits, in the order it makes them.
constexpr int kLoaderDelays[] = {200, 1, 50, 50, 200};

uint64_t transfer_ns(const Transfers& t, const Model& m) {
    return static_cast<uint64_t>(t.reads) * m.read_us * 1000 +
           static_cast<uint64_t>(t.writes) * m.write_us * 1000;
}

}  // namespace

Transfers sizing_transfers(int size) {
    const long probes = size / 128;
    // reads: the base, the pattern's read-back, per probe the saved value,
    // the probe's read-back, the check and the restore's read-back, and the
    // read-back of the base restore; writes: pattern, probe and restore per
    // probe, base restore
    return {1 + 1 + probes * 4 + 1, 1 + probes * 2 + 1};
}

Transfers command_transfers(Command command, int size, int changed) {
    const long words = size / 4;
    switch (command) {
        case Command::Read:
        case Command::Verify:
        case Command::Compare:
            return {words, 0};
        case Command::Mac:
        case Command::ProgramChanges:
            return {words + changed + words, changed};
        case Command::ShowMac:
        case Command::Export:
            return {0, 0};
        default:
            return {words + words, words};  // read-back of each write, then the full read-back
    }
}

bool runs_loader(Command command) {
    return command == Command::Program || command == Command::ProgramMac ||
           command == Command::Erase || command == Command::Mac ||
           command == Command::ProgramChanges;
}

uint64_t tick_at(uint64_t t_ns) {
    return static_cast<uint64_t>(u128{t_ns} * kPitHz / kTickNumerator);
}

uint64_t tick_start_ns(uint64_t tick) {
    return static_cast<uint64_t>((u128{tick} * kTickNumerator + kPitHz - 1) / kPitHz);
}

uint64_t delay_end_ns(uint64_t t_ns, int n) {
    return tick_start_ns(tick_at(t_ns) + static_cast<uint64_t>(n / 50 + 1));
}

uint64_t transfer_bound_ns(Command command, int size, const Model& model, int changed) {
    return transfer_ns(sizing_transfers(size), model) +
           transfer_ns(command_transfers(command, size, changed), model);
}

uint64_t bound_ns(Command command, int size, const Model& model, int changed) {
    uint64_t t = transfer_bound_ns(command, size, model, changed);
    if (runs_loader(command))
        for (int n : kLoaderDelays) t = delay_end_ns(t, n);
    return t;
}

const char* command_name(Command command) {
    switch (command) {
        case Command::Read:
            return "-R";
        case Command::Program:
            return "-P";
        case Command::ProgramMac:
            return "-P -M";
        case Command::Verify:
            return "-V";
        case Command::Compare:
            return "-c";
        case Command::Mac:
            return "-M";
        case Command::ProgramChanges:
            return "-P -u";
        case Command::ShowMac:
            return "-a";
        case Command::Export:
            return "-G";
        default:
            return "-e";
    }
}

}  // namespace bench
