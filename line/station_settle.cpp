// The settling of blocks a dead run of this station left reserved: the
// board read back says whether the block reached it; see station_run.h.
#include "line/station_run.h"

#include <cstdio>

#include "line/commands.h"

namespace talvoline::run {

void StationRun::start_settling(size_t i) {
    Slot& s = slots_[i];
    workers_.emplace_back(i, Job::settle, s.dead.front(), s.dead.front().reserved_at);
    s.dead.pop_front();
    workers_.back().set_dump(new_dump_file());
    start_tool(workers_.back(), Stage::settling);
}

// The dead block is settled; the board's programming follows.
void StationRun::finish_resolve(Worker& w, int status) {
    w.finish();
    const Board& b = slots_[w.slot()].board;
    const Reservation& block = w.block();
    bool used = false;
    const auto expected = status == 0 && block.count == block_size_for_ports(b.ports)
                              ? programmed_image(block, b.ports, w.dump())
                              : std::nullopt;
    if (expected) {
        BoardRecord rec = record_for(w);
        rec.serial = serial_of(*expected);
        used = settle_used(block, rec);
        if (used) {
            slots_[w.slot()].settled_used = true;
            slots_[w.slot()].settled_mac = block.first;
        }
    }
    // Neither: another run settled the block first, and says so itself.
    const bool spoiled = !used && settle_spoiled(block);
    std::remove(w.dump().c_str());
    if (used || spoiled) display_.resolved(b.slot(), format_mac(block.first), block.count, used);
    queue_.push_front(w.slot());
}

// A programming run stopped after it began to write, read back: the block is
// used when the board holds the image programmed with it, else spoiled.
void StationRun::finish_read_back(Worker& w, int status) {
    w.finish();
    slots_[w.slot()].finished = true;
    const Board& b = slots_[w.slot()].board;
    const Reservation& block = w.block();
    BoardRecord rec = record_for(w);
    const auto expected = status == 0 ? programmed_image(block, b.ports, w.dump()) : std::nullopt;
    std::remove(w.dump().c_str());
    if (expected) {
        rec.serial = serial_of(*expected);
        if (verified_.empty()) first_verified_ = Clock::now();
        verified_.push_back({w.slot(), block, rec, w.elapsed()});
        return;
    }
    rec.error = w.failure();
    end_block(block, "spoiled", rec);
    ++failed_;
    display_.done(w.slot(), false, w.elapsed(), rec.error);
}

// A block reserved by a station of this PC (of this station's name, for a
// station of an earlier version without a machine identity).
bool StationRun::on_this_pc(const Reservation& r) const {
    return r.machine.empty() ? r.station == station_name_ : r.machine == machine_;
}

}  // namespace talvoline::run
