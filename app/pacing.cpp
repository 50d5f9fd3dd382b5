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
// While the tick's phase is unknown, a tick wait looks at this interval.
constexpr uint32_t kTickLookUs = 1000;
// One BIOS tick is 65536 / 1193182 s = 54925416.5 ns; tick m begins at
// ceil(m * that) ns, so m ticks after a tick lie within these bounds.
constexpr uint64_t kTickNsLow = 54'925'416;
constexpr uint64_t kTickNsHigh = 54'925'417;

uint64_t lateness = 0;  // lateness expected of a sleep; 0 until one was measured
bool lateness_known = false;
uint64_t edge_lo = 0;  // a tick change came after this clock time ...
uint64_t edge_hi = 0;  // ... and at or before this one; 0 when none was seen

// Sleeps `us` at clock time `now` and learns the lateness from it: the
// largest seen lately, falling back by a quarter of the excess at each
// sleep that was less late. Returns the clock after waking.
uint64_t sleep_measured(uint64_t now, uint32_t us) {
    platform::current().sleep_us(us);
    const uint64_t after = now_ns();
    const uint64_t asked = uint64_t{us} * kNsPerUs;
    const uint64_t late = std::min(after > now + asked ? after - now - asked : 0, kMaxLatenessNs);
    if (!lateness_known || late >= lateness) {
        lateness = late;
        lateness_known = true;
    } else {
        lateness -= (lateness - late) / 4;
    }
    return after;
}

}  // namespace

uint64_t now_ns() {
    return platform::current().monotonic_ns();
}

uint64_t lateness_ns() {
    return lateness_known ? lateness : kFirstLatenessNs;
}

uint64_t sleep_toward(uint64_t now, uint64_t target) {
    const uint64_t reserve = lateness_ns() + kGuardNs;
    if (now == 0 || target <= now + reserve + kNsPerUs) return now;
    const uint64_t ns = std::min(target - now - reserve, kMaxSleepNs);
    return sleep_measured(now, static_cast<uint32_t>(ns / kNsPerUs));
}

uint64_t nap(uint64_t now) {
    if (now == 0) return now;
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
    lateness = 0;
    lateness_known = false;
    edge_lo = edge_hi = 0;
}

}  // namespace tv::pacing
