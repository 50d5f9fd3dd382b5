/*
 * Turns a requested sleep into the time it took, either by sleeping on the host clock or by adding
 * a lateness drawn from a seeded generator. The draws share one state, so the order and number of
 * sleeps decide which lateness each one gets.
 */
#include "platform/sim/sleep_model.h"

#include "platform/sim/clock.h"

namespace sim {
namespace {

constexpr uint64_t kNsPerUs = 1000;

}  // namespace

SleepModel::SleepModel(const HostDesc& host)
    : real_(host.real_sleeps),
      median_ns_(uint64_t{host.sleep_overshoot_us} * kNsPerUs),
      jitter_ns_(uint64_t{host.sleep_jitter_us} * kNsPerUs),
      outlier_every_(host.sleep_outlier_every),
      outlier_ns_(uint64_t{host.sleep_outlier_us} * kNsPerUs),
      state_(host.sleep_seed) {}

// splitmix64: small, fast, and every seed (0 included) gives a good stream.
uint64_t SleepModel::next_random() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t SleepModel::drawn_lateness_ns() {
    if (outlier_every_ > 0) {
        // Drawn once at the start of a run, so a run holds exactly one outlier; with
        // outlier_every_ at 5 the place is 0 to 4.
        if (in_run_ == 0) outlier_at_ = static_cast<uint32_t>(next_random() % outlier_every_);
        const bool outlier = in_run_ == outlier_at_;
        if (++in_run_ == outlier_every_) in_run_ = 0;
        if (outlier) return outlier_ns_;
    }
    if (jitter_ns_ == 0) return median_ns_;
    const uint64_t offset = next_random() % (2 * jitter_ns_ + 1);  // 0 .. 2 * jitter
    // Adding before subtracting keeps the unsigned result from wrapping: with median 10 and jitter
    // 30, offset 40 gives 20, while offset 5 gives 15, not above 30, and so 0.
    return median_ns_ + offset > jitter_ns_ ? median_ns_ + offset - jitter_ns_ : 0;
}

uint64_t SleepModel::real_sleep_ns(uint32_t us) {
    const uint64_t start = host_now_ns();
    host_sleep_until_ns(start + uint64_t{us} * kNsPerUs);
    return host_now_ns() - start;
}

uint64_t SleepModel::sleep(uint32_t us) {
    if (real_) return real_sleep_ns(us);
    return uint64_t{us} * kNsPerUs + drawn_lateness_ns();
}

}  // namespace sim
