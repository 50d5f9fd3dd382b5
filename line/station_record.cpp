// Boards on record: which board is the one its record names, and when a
// board is skipped instead of programmed; see station_run.h.
#include "line/station_run.h"

#include <set>

#include "line/commands.h"
#include "line/survey.h"
#include "talvoimg/decode.h"
#include "talvoimg/image_io.h"

namespace talvoline::run {

// Boards that are claimed and may be programmed already: the newest record
// of the slot on this PC is the board's only when the board shows its first
// address now and its whole EEPROM, read back, equals this image programmed
// with that block (a board pre-flashed with an image, one whose EEPROM was
// copied from another, one moved from another slot or reworked is not the
// record's). Those that may be are read back (checking); the rest are
// programmed. The records of all of them are looked up in one query.
void StationRun::look(const std::vector<size_t>& slots, std::vector<size_t>& to_program) {
    if (slots.empty()) return;
    std::vector<std::string> names;
    for (size_t i : slots) names.push_back(slots_[i].board.slot());
    auto records = records_of_slots(names);
    std::vector<size_t> candidates;
    for (size_t k = 0; k < slots.size(); ++k) {
        const size_t i = slots[k];
        Slot& s = slots_[i];
        s.on_record = std::move(records[k]);
        if (s.on_record && s.on_record->mac && s.on_record->image_sha256 == image_sha_)
            candidates.push_back(i);
        else
            to_program.push_back(i);
    }
    if (candidates.empty()) return;
    // What the boards show now: the survey is older than the claims.
    std::vector<Board> now;
    bool surveyed = true;
    try {
        now = survey_boards();
    } catch (const SurveyFailed&) {
        surveyed = false;  // the read-back decides alone
    }
    for (size_t i : candidates) {
        Slot& s = slots_[i];
        bool shows = !surveyed;
        for (const Board& b : now)
            if (b.slot() == s.board.slot()) shows = b.readable && b.mac == *s.on_record->mac;
        if (!shows) {
            to_program.push_back(i);
            continue;
        }
        workers_.emplace_back(i, Job::check, Reservation{}, now_utc());
        workers_.back().set_dump(new_dump_file());
        start_tool(workers_.back(), Stage::checking);
    }
}

// The read-back of a board on record: skipped when it holds its record, else
// programmed anew.
void StationRun::finish_check(Worker& w, int status) {
    w.finish();
    Slot& s = slots_[w.slot()];
    bool holds = false;
    if (status == 0 && s.on_record && s.on_record->mac &&
        s.on_record->mac_count == block_size_for_ports(s.board.ports)) {
        Reservation r;
        r.first = *s.on_record->mac;
        r.count = s.on_record->mac_count;
        holds = programmed_image(r, s.board.ports, w.dump()).has_value();
    }
    std::remove(w.dump().c_str());
    if (holds) {
        ++skipped_;
        s.finished = true;
        display_.skipped(w.slot(), format_mac(*s.on_record->mac));
        return;
    }
    s.program_anew = true;
    queue_.push_front(w.slot());
}

// True (and the board skipped) when this run verified a dead run's block on
// it: it is on record with that block now (its registers show the address
// after the next reset).
bool StationRun::skip_settled(size_t i) {
    Slot& s = slots_[i];
    if (options_.again || !s.settled_used) return false;
    ++skipped_;
    s.finished = true;
    display_.skipped(i, format_mac(s.settled_mac));
    return true;
}

// Boards of the survey that show the same address: at most one of them can
// be the board it was given to, so none is skipped: each is programmed anew,
// or (--duplicates stop) the run stops before any board is touched.
void StationRun::find_same_addresses(const std::vector<Board>& all) {
    std::set<std::string> told;
    for (Slot& s : slots_) {
        const Board& b = s.board;
        if (!b.readable || b.mac == 0 || is_multicast(b.mac)) continue;
        for (const Board& other : all) {
            if (other.slot() == b.slot() || !other.readable || other.mac != b.mac) continue;
            const std::string text = "the boards in " + std::min(b.slot(), other.slot()) + " and " +
                                     std::max(b.slot(), other.slot()) + " show the same address " +
                                     format_mac(b.mac);
            if (options_.stop_on_duplicates)
                throw CommandFailed(text + ": no board programmed (--duplicates stop)");
            if (told.insert(text).second) display_.warning(text + ": neither is skipped");
            s.program_anew = true;
        }
    }
}

// An image that holds an address of the pool would make every board
// pre-flashed with it look like the board that address was given to, and
// the pool would give that address to a board while such boards are around.
void StationRun::refuse_image_address_in_pool() {
    const auto decoded = tv::talvoimg::decode(image_);
    for (const auto& m : decoded.macs) {
        if (!m.address) continue;
        Mac mac = 0;
        for (std::uint8_t byte : *m.address) mac = (mac << 8) | byte;
        for (const Range& r : ranges_)
            if (mac >= r.first && mac <= r.last)
                throw CommandFailed("the image " + options_.image + " holds the address " +
                                    format_mac(mac) + ", which is in the pool's range " +
                                    format_mac(r.first) + " - " + format_mac(r.last) +
                                    ": program an image whose addresses are outside the pool");
    }
}

// The image programmed with `block` when the EEPROM read back into `dump`
// is exactly that, else nullopt.
std::optional<tv::talvoimg::Bytes> StationRun::programmed_image(const Reservation& block, int ports,
                                                                const std::string& dump) const {
    tv::talvoimg::Bytes content;
    try {
        content = tv::talvoimg::read_image(dump);
    } catch (const tv::talvoimg::ImageIoError&) {
        return std::nullopt;  // not read back: nothing shows the board holds the block
    }
    auto expected = tv::talvoimg::patch_image(image_, mac_argument(block.first), ports,
                                              static_cast<long>(content.size()));
    if (!expected.error.empty() || expected.image != content) return std::nullopt;
    return expected.image;
}

}  // namespace talvoline::run
