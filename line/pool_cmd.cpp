// talvoline pool: the ranges of the pool and what became of their addresses;
// talvoline pool add FIRST LAST: a new inclusive range; pool lease-time and
// pool reclaim STATION for the stations' leases.
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "line/commands.h"
#include "line/safe_text.h"

namespace talvoline {
namespace {

// Shows the pool and changes it through the Store, with a few helpers that turn text into
// durations and addresses and back. add_pool_commands binds the options of all subcommands to one
// shared PoolOptions, and the callbacks read it after parsing. Plain pool goes to show_pool, which
// prints one PoolStatus as JSON or as text; add, lease-time and reclaim each make their store
// calls and then print the result.
struct PoolOptions {
    bool json = false;
    std::string first;
    std::string last;
    std::string duration;  // pool lease-time; empty: show it
    std::string station;   // pool reclaim
};

constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// "24h", "30m", "5s", "2d", or several of them ("1h30m"); nullopt otherwise.
std::optional<std::int64_t> parse_duration(const std::string& text) {
    std::int64_t total = 0;
    size_t i = 0;
    if (text.empty()) return std::nullopt;
    // Each turn takes one number and its unit, in any order and also repeated: "1h30m" gives 3600
    // + 1800 = 5400, and so does "30m1h".
    while (i < text.size()) {
        size_t digits = i;
        // The cast is needed because isdigit is undefined for a negative char, which a byte above
        // 127 can be.
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
            ++digits;
        // Refuses a unit without a number ("h"), a number without a unit ("90") and more than 9
        // digits. The limit keeps stoll from throwing and the largest single product, 999999999
        // days in seconds, near 8.6e13, well within 64 bits.
        if (digits == i || digits == text.size() || digits - i > 9) return std::nullopt;
        const std::int64_t n = std::stoll(text.substr(i, digits - i));
        switch (text[digits]) {
            case 's':
                total += n;
                break;
            case 'm':
                total += n * kMinute;
                break;
            case 'h':
                total += n * kHour;
                break;
            case 'd':
                total += n * kDay;
                break;
            default:
                return std::nullopt;
        }
        i = digits + 1;
    }
    // Zero is no duration either: "0s" parses but is refused here.
    if (total < 1) return std::nullopt;
    return total;
}

// Goes from the largest unit down, passes the remainder on and leaves out units that are zero:
// 90061 becomes "1d1h1m1s" and 5400 becomes "1h30m". The result can be read by parse_duration
// again, except for 0, which gives an empty text.
std::string format_duration(std::int64_t seconds) {
    std::string out;
    for (auto [unit, name] : {std::pair{kDay, 'd'}, {kHour, 'h'}, {kMinute, 'm'}, {1L, 's'}}) {
        if (seconds >= unit) {
            out += std::to_string(seconds / unit) + name;
            seconds %= unit;
        }
    }
    return out;
}

// Used inside the add callback, not as a check on the option. It throws CLI11's own validation
// error, with `what` naming the argument, so a bad address is reported like any other bad option
// value.
Mac mac_option(const std::string& text, const char* what) {
    auto mac = parse_mac(text);
    if (!mac) {
        throw CLI::ValidationError(
            what, "not a MAC address: \"" + text + "\" (write 025f3c000000 or 02:5f:3c:00:00:00)");
    }
    return *mac;
}

void show_pool(RunContext& ctx, bool json) {
    Store& store = ctx.store();
    // The counts, ranges and leases printed below all come from this one call, in the JSON form as
    // in the text.
    PoolStatus s = store.pool_status();
    if (json) {
        nlohmann::json out;
        out["database"] = store.display_name();
        out["ranges"] = nlohmann::json::array();
        // Both ends belong to the range, hence the + 1 in the count: 025f3c000000 to 025f3c0000ff
        // is 256 addresses, and a range of one address counts 1.
        for (const Range& r : s.ranges) {
            out["ranges"].push_back({{"first", format_mac(r.first)},
                                     {"last", format_mac(r.last)},
                                     {"count", r.last - r.first + 1}});
        }
        out["free"] = s.free;
        out["reserved"] = s.reserved;
        out["used"] = s.used;
        out["spoiled"] = s.spoiled;
        // A part of reserved, as the text form says, so adding it to the other counts would count
        // those addresses twice.
        out["leased"] = s.leased;
        auto& leases = out["leases"] = nlohmann::json::array();
        for (const LeaseInfo& l : s.leases)
            leases.push_back({{"name", l.station},
                              {"machine", l.machine},
                              {"host", l.host},
                              {"left", l.left},
                              {"renewed", utc_text(l.renewed)},
                              {"expires", utc_text(l.expires)}});
        auto& spoiled = out["spoiled_addresses"] = nlohmann::json::array();
        for (Mac mac : s.spoiled_addresses) spoiled.push_back(format_mac(mac));
        std::printf("%s\n", json_text(out).c_str());
        return;
    }
    std::printf("pool of %s\n", terminal_text(store.display_name()).c_str());
    // No return here: an empty pool still gets its line of counts.
    if (s.ranges.empty()) std::printf("  no ranges; add one with: talvoline pool add FIRST LAST\n");
    for (const Range& r : s.ranges) {
        std::printf("  %s - %s  %llu addresses\n", format_mac(r.first).c_str(),
                    format_mac(r.last).c_str(),
                    static_cast<unsigned long long>(r.last - r.first + 1));
    }
    std::printf(
        "free %llu, reserved %llu, used %llu, spoiled %llu\n",
        static_cast<unsigned long long>(s.free), static_cast<unsigned long long>(s.reserved),
        static_cast<unsigned long long>(s.used), static_cast<unsigned long long>(s.spoiled));
    // A lease with nothing left is still listed, so the test looks at the list as well as at the
    // count.
    if (s.leased > 0 || !s.leases.empty()) {
        std::printf("leased %llu (of the reserved):\n", static_cast<unsigned long long>(s.leased));
        for (const LeaseInfo& l : s.leases)
            std::printf("  station %s (%s): %llu left, renewed %s, runs out %s\n",
                        terminal_text(l.station).c_str(), terminal_text(l.host).c_str(),
                        static_cast<unsigned long long>(l.left), utc_text(l.renewed).c_str(),
                        utc_text(l.expires).c_str());
    }
    if (!s.spoiled_addresses.empty()) {
        std::printf("spoiled addresses (never given again):\n");
        for (Mac mac : s.spoiled_addresses) std::printf("  %s\n", format_mac(mac).c_str());
    }
}

}  // namespace

void add_pool_commands(CLI::App& app, RunContext& ctx) {
    auto options = std::make_shared<PoolOptions>();
    CLI::App* pool = app.add_subcommand("pool", "show the MAC address pool, or add a range to it");
    pool->add_flag("--json", options->json, "print the pool as one JSON object");
    // At most one subcommand, and none is fine: that is the plain pool that shows the status.
    pool->require_subcommand(0, 1);

    CLI::App* add = pool->add_subcommand("add", "add the inclusive range FIRST..LAST");
    add->add_option("FIRST", options->first, "first address, e.g. 025f3c000000")->required();
    add->add_option("LAST", options->last, "last address, e.g. 02:5f:3c:00:ff:ff")->required();
    add->callback([&ctx, options] {
        Mac first = mac_option(options->first, "FIRST");
        Mac last = mac_option(options->last, "LAST");
        // The range printed is the one add_range returned, not the two arguments as typed.
        Range r = ctx.store().add_range(first, last);
        std::printf("added %s - %s, %llu addresses\n", format_mac(r.first).c_str(),
                    format_mac(r.last).c_str(),
                    static_cast<unsigned long long>(r.last - r.first + 1));
    });
    CLI::App* lease_time = pool->add_subcommand(
        "lease-time", "show or set how long a station's lease is used without a renewal");
    lease_time
        ->add_option("DURATION", options->duration,
                     "e.g. 24h, 30m, 5s, 1h30m (default of a new line: 24h)")
        ->check(CLI::Validator(
            [](std::string& text) {
                // Only tests the text; the callback parses it a second time for the value.
                return parse_duration(text)
                           ? std::string()
                           : "not a duration: \"" + text + "\" (write e.g. 24h, 30m, 5s or 1h30m)";
            },
            "DURATION"));
    lease_time->callback([&ctx, options] {
        Store& store = ctx.store();
        // The dereference relies on the validator above, which has already refused a text that
        // parse_duration cannot read. Without an argument nothing is set and the line below only
        // shows the time.
        if (!options->duration.empty()) store.set_lease_seconds(*parse_duration(options->duration));
        // Asked from the store again after a change, and printed in the largest units: a time set
        // as 24h comes out as "1d".
        std::printf("lease time %s\n", format_duration(store.lease_seconds()).c_str());
    });

    CLI::App* reclaim = pool->add_subcommand(
        "reclaim", "take back the lease of a station that is gone (its addresses are spoiled)");
    reclaim->add_option("STATION", options->station, "the station's name")->required();
    reclaim->callback([&ctx, options] {
        std::uint64_t count = 0;
        try {
            // A refusal becomes a failed command with its reason; the message below is printed
            // only when the call came back with a count.
            count = ctx.store().reclaim_leases(options->station);
        } catch (const LeaseRefused& e) {
            throw CommandFailed(std::string("reclaim refused: ") + e.what());
        }
        std::printf(
            "reclaimed the lease of station %s: %llu addresses spoiled (never given again); "
            "records the station sends later are still taken\n",
            terminal_text(options->station).c_str(), static_cast<unsigned long long>(count));
    });

    pool->callback([&ctx, options, pool] {
        // The parent's callback runs after add, lease-time and reclaim too; the test keeps them
        // from printing the whole pool as well.
        if (pool->get_subcommands().empty()) show_pool(ctx, options->json);
    });
}

}  // namespace talvoline
