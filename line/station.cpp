// The station's run: see station.h and station_run.h. One event loop in the
// parent drives the workers (the tool's processes) through poll(); the
// database is touched only here, between the workers' events.
#include "line/station.h"

#include "line/station_identity.h"
#include "line/station_run.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>

#include "common/slot.h"
#include "line/commands.h"
#include "line/display.h"
#include "line/process.h"
#include "line/sha256.h"
#include "line/survey.h"
#include "line/tool_output.h"
#include "line/worker.h"
#include "talvoimg/check.h"
#include "talvoimg/decode.h"
#include "talvoimg/image_io.h"
#include "talvoimg/patch_file.h"

namespace talvoline::run {
namespace {

// A tool run that takes longer than this is hung: it gets SIGTERM (the tool
// stops at its next safe point), and SIGKILL kKillGrace later.
constexpr auto kToolTimeLimit = std::chrono::minutes(15);
constexpr auto kKillGrace = std::chrono::seconds(30);
constexpr int kPollMs = 100;
// How long a board that verified waits for others to share its commit.
constexpr auto kRecordWindow = std::chrono::milliseconds(250);
constexpr int kStatusFailure = 1;
// A made-up address for checking the image before any board is touched.
constexpr const char* kProbeMac = "025f3c000000";

// A finding of the image check that the line does not program past: one
// that ends one of the tool's commands on it (-P -M, -c: each board's
// programming and verify; -V and the next run: a board the tool no longer
// finds), or an image that gives the board no MAC address (every block would
// be spoiled).
bool refuses_run(const tv::talvoimg::Finding& finding) {
    return finding.ends_a_command() || finding.no_address;
}

// The image as the tool reads it, checked with the tool's own patch code for
// both port counts and with talvoimg's check, so that a missing, malformed or
// addressless image stops the run before any board is touched.
std::vector<std::uint8_t> load_image(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = tv::talvoimg::read_image(path);
    } catch (const tv::talvoimg::ImageIoError& e) {
        throw CommandFailed(std::string("cannot read the image: ") + e.what());
    }
    if (bytes.empty()) throw CommandFailed("the image " + path + " is empty");
    for (int ports : {1, 2}) {
        auto outcome = tv::talvoimg::patch_image(bytes, kProbeMac, ports, 0);
        if (!outcome.error.empty())
            throw CommandFailed("the image " + path + " cannot be programmed: " + outcome.error);
    }
    for (const auto& f : tv::talvoimg::check_image(bytes, 0))
        if (refuses_run(f)) {
            char offset[16];
            std::snprintf(offset, sizeof offset, "0x%02lx", f.offset);
            throw CommandFailed("the image " + path + " cannot be programmed: offset " + offset +
                                ": " + f.text);
        }
    return bytes;
}

// The image's name as the tool takes it: relative to the current folder and
// starting with "." (an option argument may not begin with '-' or '/').
std::string tool_file_name(const std::string& path) {
    std::error_code ec;
    fs::path rel = fs::relative(fs::absolute(path), fs::current_path(), ec);
    if (ec || rel.empty()) rel = path;
    std::string text = rel.string();
    if (text.empty() || text[0] != '.') text = "./" + text;
    return text;
}

}  // namespace

// The serial number of an image's VPD, empty when it has none.
std::string serial_of(const std::vector<std::uint8_t>& image) {
    auto decoded = tv::talvoimg::decode(image);
    for (const auto& item : decoded.vpd.items)
        for (const auto& k : item.keywords)
            if (k.name == "SN") return tv::talvoimg::keyword_text(k.data);
    return "";
}

void StationRun::prepare() {
    image_ = load_image(options_.image);
    image_sha_ = sha256_hex(image_);
    image_arg_ = tool_file_name(options_.image);
    tool_ = tool_beside_self();
    if (access(tool_.c_str(), X_OK) != 0)
        throw CommandFailed("the tool " + tool_ + " is missing: talvoline runs it for every board");

    std::vector<tv::slot::SlotPattern> patterns;
    for (const auto& text : options_.slots) {
        auto p = tv::slot::parse_slot(text);
        if (!p) throw CommandFailed("not a slot: \"" + text + "\" (write e.g. 02:00.0, 3: or .1)");
        patterns.push_back(*p);
    }
    station_name_ = options_.station.empty() ? host_name() : options_.station;
    machine_ = machine_identity();
    try {
        try_database([&] { return store_->register_station(station_name_, machine_); });
    } catch (const StationRefused& e) {
        throw CommandFailed(e.what());
    }
    if (leasing()) open_lease();

    std::vector<Board> boards;
    try {
        boards = survey_boards();
    } catch (const SurveyFailed& e) {
        throw CommandFailed(std::string("no adapters: ") + e.what());
    }
    std::vector<Board> all = boards;
    std::error_code ec;
    for (const Board& b : boards) {
        bool wanted = patterns.empty();
        for (const auto& p : patterns)
            wanted = wanted || tv::slot::slot_matches(p, 0, static_cast<uint32_t>(b.bus),
                                                      static_cast<uint32_t>(b.device),
                                                      static_cast<uint32_t>(b.function));
        if (wanted) {
            slots_.emplace_back();
            slots_.back().board = b;
        }
    }
    // Blocks a dead run of this station left reserved: settled on the board
    // in their slot before that board is programmed; without a board there
    // (any longer), nothing shows they reached one, so they are spoiled.
    // Blocks a dead run of this station gave from its lease are settled the
    // same way.
    std::vector<Reservation> dead = dead_blocks();
    if (cache_)
        for (Reservation r : cache_->given_blocks()) {
            r.machine = machine_;
            dead.push_back(r);
        }
    for (const Reservation& r : dead) {
        if (!on_this_pc(r)) continue;
        bool placed = false;
        for (Slot& s : slots_)
            if (s.board.slot() == r.slot) {
                s.dead.push_back(r);
                placed = true;
            }
        bool present = false;
        for (const Board& b : all) present = present || b.slot() == r.slot;
        if (!placed && !present && settle_spoiled(r))
            display_.resolved(r.slot, format_mac(r.first), r.count, false);
    }
    if (slots_.empty())
        throw CommandFailed(boards.empty() ? "no supported adapter found on this PC"
                                           : "no supported adapter in the selected slots");
    if (!try_database([&] { ranges_ = store_->ranges(); })) ranges_ = cache_->ranges();
    refuse_image_address_in_pool();
    find_same_addresses(all);
    check_low();
    std::string dir_template = (fs::temp_directory_path(ec) / "talvoline.XXXXXX").string();
    if (const char* made = mkdtemp(dir_template.data())) work_dir_ = made;
    for (size_t i = 0; i < slots_.size(); ++i) {
        const Board& b = slots_[i].board;
        SlotView v;
        v.slot = b.slot();
        v.chip = b.chip;
        v.ports = b.ports;
        display_.add_slot(v, b.readable ? format_mac(b.mac) : "(unreadable)");
        queue_.push_back(i);
    }
}

void StationRun::check_low() {
    if (leasing()) check_lease_low();
    if (warned_low_) return;
    std::uint64_t free = 0;
    if (!try_database([&] { free = store_->free_count(); })) return;
    if (free >= static_cast<std::uint64_t>(options_.low)) return;
    warned_low_ = true;
    display_.warning(std::to_string(free) + " free addresses left in the pool (below " +
                     std::to_string(options_.low) + "): add a range with: talvoline pool add");
}

// Starts what can start now: the settling of dead blocks, and for the
// boards next in line their claim, the look at those on record, and the
// programming of the rest, whose blocks are reserved in one transaction.
void StationRun::start_ready() {
    if (stop_signal != 0) return;
    const size_t limit = options_.jobs > 0 ? static_cast<size_t>(options_.jobs) : slots_.size();
    std::vector<size_t> taken;
    while (!queue_.empty() && workers_.size() + taken.size() < limit) {
        const size_t i = queue_.front();
        queue_.pop_front();
        if (!slots_[i].dead.empty())
            start_settling(i);
        else if (!unreadable(i) && !skip_settled(i))
            taken.push_back(i);
    }
    if (taken.empty()) return;
    record_verified();  // the boards that made room are on record before others start
    std::vector<std::string> unclaimed;
    for (size_t i : taken)
        if (!slots_[i].claimed) unclaimed.push_back(slots_[i].board.slot());
    const auto claims = claims_for(unclaimed);
    std::vector<size_t> to_look, to_program;
    size_t next_claim = 0;
    for (size_t i : taken) {
        const auto got = slots_[i].claimed ? Store::Claim::claimed : claims.at(next_claim++);
        if (claim(i, got) == Claimed::later) continue;
        if (options_.again || slots_[i].program_anew)
            to_program.push_back(i);
        else
            to_look.push_back(i);
    }
    look(to_look, to_program);
    reserve_and_start(to_program);
}

void StationRun::reserve_and_start(const std::vector<size_t>& to_program) {
    if (to_program.empty()) return;
    std::vector<std::pair<std::string, int>> wanted;
    for (size_t i : to_program)
        wanted.emplace_back(slots_[i].board.slot(), block_size_for_ports(slots_[i].board.ports));
    auto blocks = reserve_for(wanted);
    for (size_t k = 0; k < to_program.size(); ++k) {
        const size_t i = to_program[k];
        if (!blocks[k]) {
            ++left_;
            slots_[i].finished = true;
            display_.left(i);
            continue;
        }
        display_.reserved(i, format_mac(blocks[k]->first), blocks[k]->count,
                          !blocks[k]->lease_key.empty());
        workers_.emplace_back(i, Job::program, *blocks[k], now_utc());
        start_tool(workers_.back(), Stage::programming);
    }
}

// What the board's claim gives (claimed for the batch in one transaction),
// taken before anything else is done to it: stations over
// the same boards (of one PC) never work on one board at once. A board that
// a live station holds is looked at again when that station is done with it
// (its worker waits, up to kBusyWaitLimit); one that a station held when it
// died has that station's blocks for the slot settled first.
StationRun::Claimed StationRun::claim(size_t i, Store::Claim got) {
    Slot& s = slots_[i];
    if (s.claimed) return Claimed::ready;
    if (got == Store::Claim::held) {
        if (!s.claim_wait_since) s.claim_wait_since = Clock::now();
        if (Clock::now() - *s.claim_wait_since >= kBusyWaitLimit) {
            fail_untouched(i, "another station is still programming the board");
            return Claimed::later;
        }
        workers_.emplace_back(i, Job::claim, Reservation{}, now_utc());
        workers_.back().wait_until(Clock::now() + kBusyRetry);
        display_.progress(i, Phase::waiting, -1, 0);
        return Claimed::later;
    }
    s.claimed = true;
    if (got == Store::Claim::taken_over) {
        for (const Reservation& r : dead_blocks())
            if (r.slot == s.board.slot() && on_this_pc(r)) s.dead.push_back(r);
        if (!s.dead.empty()) {
            queue_.push_front(i);
            return Claimed::later;
        }
    }
    return Claimed::ready;
}

// The claims of the boards that are finished and on record, given up. When
// the run is over, the station's end gives up every claim in its own
// transaction, one commit less.
void StationRun::release_claims() {
    if (workers_.empty() && verified_.empty() && (queue_.empty() || stop_signal != 0)) return;
    std::vector<std::string> done;
    for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (!s.claimed || s.claim_released || !s.finished) continue;
        bool recording = false;
        for (const Verified& v : verified_) recording = recording || v.slot == i;
        if (recording) continue;
        s.claim_released = true;
        done.push_back(s.board.slot());
    }
    if (!done.empty()) try_database([&] { return store_->release_claims(done); });
}

std::string StationRun::new_dump_file() {
    return (work_dir_ / ("board-" + std::to_string(next_dump_++) + ".raw")).string();
}

// True (and the board failed, untouched) when its registers cannot be read:
// without them there is no port count, so no block size (the tool could not
// open it either).
bool StationRun::unreadable(size_t i) {
    if (slots_[i].board.readable) return false;
    fail_untouched(i, "the adapter's registers cannot be read: not touched");
    return true;
}

// A board that failed without a block.
void StationRun::fail_untouched(size_t i, const std::string& error) {
    Slot& s = slots_[i];
    const Board& b = s.board;
    BoardRecord rec;
    rec.slot = b.slot();
    rec.chip = b.chip;
    rec.ports = b.ports;
    if (b.readable) rec.old_mac = format_mac(b.mac);
    rec.image_sha256 = image_sha_;
    rec.started = now_utc();
    rec.error = error;
    record_failure(rec);
    ++failed_;
    s.finished = true;
    display_.done(i, false, 0, rec.error);
}

// Starts the worker's tool: -P -M to program, -R into its file to settle a
// dead block or to see the adapter free.
void StationRun::start_tool(Worker& w, Stage stage) {
    const Board& b = slots_[w.slot()].board;
    std::vector<std::string> args;
    if (stage == Stage::programming)
        args = {"-P", image_arg_, "-M", mac_argument(w.block().first)};
    else
        args = {"-R", tool_file_name(w.dump())};
    args.insert(args.end(), {"-s", b.slot(), "-v"});
    w.start(stage, tool_, args);
}

// A waiting worker's next try. One that is to program looks first (see
// after_probe).
void StationRun::retry(Worker& w) {
    if (w.job() == Job::claim) {  // the claim is tried again with the next boards
        w.finish();
        queue_.push_front(w.slot());
    } else if (w.job() == Job::settle) {
        start_tool(w, Stage::settling);
    } else if (w.job() == Job::check) {
        start_tool(w, Stage::checking);
    } else if (options_.again) {
        start_tool(w, Stage::programming);
    } else {
        if (w.dump().empty()) w.set_dump(new_dump_file());
        start_tool(w, Stage::probing);
    }
}

std::string StationRun::tool_error(const Worker& w, int status) const {
    std::string e = w.output().error();
    if (!e.empty()) return e;
    if (status > 128) return "the tool was ended by signal " + std::to_string(status - 128);
    return "the tool ended with status " + std::to_string(status);
}

BoardRecord StationRun::record_for(const Worker& w) const {
    const Board& b = slots_[w.slot()].board;
    BoardRecord r;
    r.slot = b.slot();
    r.chip = b.chip;
    r.ports = b.ports;
    if (b.readable && w.job() == Job::program) r.old_mac = format_mac(b.mac);
    r.image_sha256 = image_sha_;
    r.started = w.started_utc();
    return r;
}

// The board is finished either way: verified (on record with the next
// shared commit), or failed with its block released or spoiled.
void StationRun::finish_program(Worker& w, int status) {
    w.finish();
    slots_[w.slot()].finished = true;
    const double elapsed = w.elapsed();
    BoardRecord rec = record_for(w);
    const Reservation& block = w.block();
    const ToolOutput& out = w.output();
    const std::string expected = format_mac(block.first);
    if (status == 0 && out.finished() && out.shown_mac() == expected) {
        auto programmed = tv::talvoimg::patch_image(image_, mac_argument(block.first),
                                                    slots_[w.slot()].board.ports, 0);
        rec.serial = serial_of(programmed.image);
        if (verified_.empty()) first_verified_ = Clock::now();
        verified_.push_back({w.slot(), block, rec, elapsed});
        return;
    }
    rec.error = status == 0
                    ? "the board shows " + out.shown_mac() + " after programming, not " + expected
                    : tool_error(w, status);
    end_block(block, out.writing_started() ? "spoiled" : "released", rec);
    ++failed_;
    display_.done(w.slot(), false, elapsed, rec.error);
}

// Marks the blocks of the boards that verified used, with their records, in
// one transaction.
void StationRun::record_verified() {
    if (verified_.empty()) return;
    std::vector<std::pair<Reservation, BoardRecord>> boards;
    for (const Verified& v : verified_) boards.emplace_back(v.block, v.record);
    commit_verified(boards);
    for (const Verified& v : verified_) {
        ++ok_;
        display_.done(v.slot, true, v.elapsed, "");
    }
    verified_.clear();
}

// A tool run ended. One that found the adapter held by another run changed
// nothing: the worker tries again soon, up to kBusyWaitLimit.
void StationRun::tool_ended(Worker& w, int status) {
    const Stage ran = w.stage();
    if (w.output().adapter_busy() && !w.output().writing_started() && stop_signal == 0 &&
        w.waited() < kBusyWaitLimit) {
        w.wait_until(Clock::now() + kBusyRetry);
        display_.progress(w.slot(), Phase::waiting, -1, w.elapsed());
        return;
    }
    switch (ran) {
        case Stage::probing:
            std::remove(w.dump().c_str());
            if (w.output().adapter_busy())  // held past the limit
                give_up(w, "the adapter stayed held by another run");
            else
                after_probe(w);
            return;
        case Stage::checking:
            finish_check(w, status);
            return;
        case Stage::settling:
            if (w.job() == Job::settle)
                finish_resolve(w, status);
            else
                finish_read_back(w, status);
            return;
        default:
            // A tool that began to write and was stopped before its verify
            // (the station's stop came before the tool's output showed the
            // writing): the board is read back, so that its block ends used or
            // spoiled by what the board holds.
            if (status != 0 && stop_signal != 0 && w.output().writing_started()) {
                w.set_failure(tool_error(w, status));
                w.set_dump(new_dump_file());
                start_tool(w, Stage::settling);
                return;
            }
            finish_program(w, status);
            return;
    }
}

// One worker's turn in the event loop.
void StationRun::step(Worker& w) {
    if (w.stage() == Stage::waiting) {
        if (stop_signal != 0)
            stopped_while_waiting(w);
        else if (w.due())
            retry(w);
        return;
    }
    if (w.stage() == Stage::programming) {
        for (Phase passed : w.output().take_passed())
            display_.progress(w.slot(), passed, -1, w.elapsed());
        display_.progress(w.slot(), w.output().phase(), w.output().percent(), w.elapsed());
    }
    // A stop of the station stops the tools that have not begun to write;
    // those writing finish and verify, and read-backs (short, changing
    // nothing) run to their end.
    if (stop_signal != 0 && (w.stage() == Stage::probing ||
                             (w.stage() == Stage::programming && !w.output().writing_started())))
        w.stop();
    w.enforce_time_limit(kToolTimeLimit, kKillGrace);
    if (!w.output_closed()) return;
    tool_ended(w, w.reap());
}

void StationRun::handle_events() {
    Worker::poll_all(workers_, kPollMs);
    std::vector<double> elapsed(slots_.size(), -1);
    for (auto it = workers_.begin(); it != workers_.end();) {
        elapsed[it->slot()] = it->elapsed();
        step(*it);
        if (it->stage() == Stage::done)
            it = workers_.erase(it);
        else
            ++it;
    }
    // Boards that finish together share one commit: the first waits for the
    // others up to kRecordWindow, never longer than any tool still runs.
    bool tools_running = false;
    for (const Worker& w : workers_) tools_running = tools_running || w.running();
    if (!verified_.empty() &&
        (!tools_running || stop_signal != 0 || Clock::now() - first_verified_ >= kRecordWindow))
        record_verified();
    release_claims();
    if (keeper_) watch_keeper();
    display_.tick(elapsed);
}

int StationRun::run() {
    prepare();
    install_stop_handlers();
    std::string db_failure;
    try {
        while (true) {
            start_ready();
            if (workers_.empty() && (queue_.empty() || stop_signal != 0)) break;
            handle_events();
        }
        record_verified();
        release_claims();
    } catch (const StoreError& e) {
        db_failure = e.what();
    }
    if (leasing()) finish_lease();
    const char* not_started = db_failure.empty() ? "not started: the run was stopped"
                                                 : "not started: the database failed";
    for (size_t i : queue_) {
        if (slots_[i].finished) continue;
        ++failed_;
        display_.done(i, false, 0, not_started);
    }
    // After a failure of the database the run ends as a station's death does:
    // the boards in progress stop at their tools' safe points when this
    // process has ended, and the next run of the station settles their blocks.
    for (const Worker& w : workers_) {
        ++failed_;
        display_.done(w.slot(), false, w.elapsed(),
                      "the database failed: the next run of this station settles the block");
    }
    for (const Verified& v : verified_) {
        ++failed_;
        display_.done(v.slot, false, v.elapsed,
                      "verified, not on record: the next run of this station settles the block");
    }
    if (db_failure.empty()) check_low();
    int status =
        (failed_ == 0 && left_ == 0 && stop_signal == 0 && db_failure.empty()) ? 0 : kStatusFailure;
    display_.summary(ok_, failed_, skipped_, left_, status,
                     std::chrono::duration<double>(Clock::now() - options_.started).count(),
                     db_seconds_);
    std::fflush(stdout);
    if (left_ > 0)
        std::fprintf(stderr, "talvoline: the %s is exhausted: %d board%s left untouched\n",
                     from_lease() ? "lease" : "pool", left_, left_ == 1 ? "" : "s");
    if (stop_signal != 0)
        std::fprintf(stderr, "talvoline: stopped by signal %d\n", static_cast<int>(stop_signal));
    std::error_code ec;
    if (!db_failure.empty()) {
        std::fprintf(stderr, "talvoline: %s\n", db_failure.c_str());
        std::fprintf(stderr,
                     "talvoline: the database failed during the run: the next run of station "
                     "\"%s\" settles the blocks it left reserved\n",
                     station_name_.c_str());
        if (!work_dir_.empty()) fs::remove_all(work_dir_, ec);
        return status;
    }
    try_database([&] { return store_->close_station(); });
    if (!work_dir_.empty()) fs::remove_all(work_dir_, ec);
    return status;
}

}  // namespace talvoline::run

namespace talvoline {

int run_program(Store* store, const ProgramOptions& options) {
    run::StationRun run(store, options);
    return run.run();
}

}  // namespace talvoline
