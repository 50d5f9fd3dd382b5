#include "app/pacing.h"

#include <algorithm>

#include "mtlib/platform.h"

namespace tv::pacing {
namespace {

constexpr uint64_t kNsPerUs = 1000;
// Each sleep lasts at most this long, so that a wait reading a tick count
// between its sleeps sees every change (a tick is about 55 ms).
constexpr uint64_t kMaxSleepNs = 10'000'000;
// The lateness assumed before the first sleep has been measured (a host
// timer with the 50 us slack the Linux platform sets, and its wake-up).
constexpr uint64_t kFirstLatenessNs = 100'000;
// A longer lateness is the host running something else, not its timer: it
// counts as this much, so that one preemption does not make every later
// wait poll for as long.
constexpr uint64_t kMaxLatenessNs = 1'000'000;
// A nap asks for the shortest sleep; the host's lateness makes it longer.
constexpr uint32_t kNapUs = 1;
// A nap in place of polling is taken only when it lasts at least this long
// (by the least recent lateness): a shorter one would save fewer polls than
// its system call and wake-up cost the processor.
constexpr uint64_t kNapWorthNs = 25'000;
// While the tick's phase is unknown, a tick wait looks at this interval.
constexpr uint32_t kTickLookUs = 1000;
// One BIOS tick is 65536 / 1193182 s = 54925416.5 ns; tick m begins at
// ceil(m * that) ns, so m ticks after a tick lie within these bounds.
constexpr uint64_t kTickNsLow = 54'925'416;
constexpr uint64_t kTickNsHigh = 54'925'417;

// The lateness of recent sleeps, newest last in a ring, with the clock at
// which each was measured. The expected lateness is a high quantile of them
// rather than their largest, so one sleep that comes back far later (the
// host ran something else) changes nothing; several change it only while
// they are among the recent ones; and samples older than kSampleLifeNs are
// forgotten, so a wait that has stopped sleeping because of them learns
// anew (from kFirstLatenessNs) instead of polling for the rest of the run.
constexpr size_t kSamples = 16;
// The quantile: the 10th smallest of 16 (5/8 of the samples at or below it).
constexpr size_t kQuantileEighths = 5;
constexpr uint64_t kSampleLifeNs = 50'000'000;

struct Sample {
    uint64_t late = 0;
    uint64_t at = 0;
};
Sample samples[kSamples];  // the ring
size_t sample_count = 0;   // samples held, at most kSamples
size_t sample_next = 0;    // where the next one goes
uint64_t expected = 0;     // the quantile of the samples held (when any)
uint64_t least_late = 0;   // the smallest of them
uint64_t last_clock = 0;   // the latest clock time pacing was given or read

uint64_t edge_lo = 0;  // a tick change came after this clock time ...
uint64_t edge_hi = 0;  // ... and at or before this one; 0 when none was seen

// Recomputes the quantile and the least from the samples held, dropping
// those that have aged out.
void settle_samples() {
    size_t kept = 0;
    Sample fresh[kSamples];
    for (size_t i = 0; i < sample_count; ++i) {
        const Sample& s = samples[(sample_next + kSamples - sample_count + i) % kSamples];
        if (last_clock < s.at + kSampleLifeNs) fresh[kept++] = s;
    }
    for (size_t i = 0; i < kept; ++i) samples[i] = fresh[i];
    sample_count = kept;
    sample_next = kept % kSamples;
    if (kept == 0) return;
    uint64_t sorted[kSamples];
    for (size_t i = 0; i < kept; ++i) sorted[i] = samples[i].late;
    std::sort(sorted, sorted + kept);
    expected = sorted[(kept * kQuantileEighths + 7) / 8 - 1];
    least_late = sorted[0];
}

// Forgets the samples that have aged out by `now`.
void age_samples(uint64_t now) {
    last_clock = std::max(last_clock, now);
    if (sample_count > 0) {
        const Sample& oldest = samples[(sample_next + kSamples - sample_count) % kSamples];
        if (last_clock >= oldest.at + kSampleLifeNs) settle_samples();
    }
}

// Sleeps `us` at clock time `now` and keeps the lateness it had. Returns the
// clock after waking.
uint64_t sleep_measured(uint64_t now, uint32_t us) {
    platform::current().sleep_us(us);
    const uint64_t after = now_ns();
    const uint64_t asked = uint64_t{us} * kNsPerUs;
    const uint64_t late = std::min(after > now + asked ? after - now - asked : 0, kMaxLatenessNs);
    samples[sample_next] = {late, after};
    sample_next = (sample_next + 1) % kSamples;
    sample_count = std::min(sample_count + 1, kSamples);
    last_clock = std::max(last_clock, after);
    settle_samples();
    return after;
}

}  // namespace

uint64_t now_ns() {
    return platform::current().monotonic_ns();
}

uint64_t lateness_ns() {
    return sample_count > 0 ? expected : kFirstLatenessNs;
}

uint64_t sleep_toward(uint64_t now, uint64_t target) {
    age_samples(now);
    const uint64_t reserve = lateness_ns() + kGuardNs;
    if (now == 0 || target <= now + reserve + kNsPerUs) return now;
    const uint64_t ns = std::min(target - now - reserve, kMaxSleepNs);
    return sleep_measured(now, static_cast<uint32_t>(ns / kNsPerUs));
}

uint64_t sleep_near(uint64_t now, uint64_t target) {
    const uint64_t woke = sleep_toward(now, target);
    if (woke != now || now == 0 || sample_count == 0) return woke;
    // Too short for a sleep that ends in time as sleeps go now, but the least
    // late of the recent ones would have, and would have spared enough
    // polls: nap.
    const uint64_t shortest = least_late + kNapUs * kNsPerUs;
    if (shortest >= kNapWorthNs && target > now + shortest) return sleep_measured(now, kNapUs);
    return now;
}

uint64_t nap(uint64_t now) {
    if (now == 0) return now;
    age_samples(now);
    return sleep_measured(now, kNapUs);
}

void TickWait::pause(long value_read) {
    uint64_t now = now_ns();
    if (now == 0) return;
    if (first_clock_ == 0) first_clock_ = now;
    if (have_value_ && value_read != last_value_ && clock_before_last_ != 0) {
        // The change came after the value before was read, and so after the
        // clock reading that preceded that read; and before this reading.
        edge_lo = clock_before_last_;
        edge_hi = now;
    }
    clock_before_last_ = clock_after_last_;
    have_value_ = true;
    last_value_ = value_read;

    if (edge_hi != 0) {
        // Window k of the known change: where the k-th change after it lies.
        const uint64_t k = (now - edge_lo) / kTickNsLow;
        const uint64_t window_lo = edge_lo + k * kTickNsLow;
        const uint64_t window_hi = edge_hi + k * kTickNsHigh;
        if (k > 0 && now > window_hi && first_clock_ < window_lo) {
            // Watched through the whole window and no change came: the
            // phase is not what it was taken to be. Find it anew.
            edge_lo = edge_hi = 0;
        } else if (k == 0 || now > window_hi) {
            clock_after_last_ = sleep_toward(now, edge_lo + (k + 1) * kTickNsLow);
            return;
        } else {
            clock_after_last_ = now;  // inside a window the change may come at any moment: poll
            return;
        }
    }
    clock_after_last_ = sleep_measured(now, kTickLookUs);
}

void reset_state() {
    sample_count = sample_next = 0;
    expected = least_late = last_clock = 0;
    edge_lo = edge_hi = 0;
}

}  // namespace tv::pacing
