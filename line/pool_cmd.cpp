// talvoline pool: the ranges of the pool and what became of their addresses;
// talvoline pool add FIRST LAST: a new inclusive range.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "line/commands.h"
#include "line/safe_text.h"

namespace talvoline {
namespace {

struct PoolOptions {
    bool json = false;
    std::string first;
    std::string last;
};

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
    PoolStatus s = store.pool_status();
    if (json) {
        nlohmann::json out;
        out["database"] = store.display_name();
        out["ranges"] = nlohmann::json::array();
        for (const Range& r : s.ranges) {
            out["ranges"].push_back({{"first", format_mac(r.first)},
                                     {"last", format_mac(r.last)},
                                     {"count", r.last - r.first + 1}});
        }
        out["free"] = s.free;
        out["reserved"] = s.reserved;
        out["used"] = s.used;
        out["spoiled"] = s.spoiled;
        auto& spoiled = out["spoiled_addresses"] = nlohmann::json::array();
        for (Mac mac : s.spoiled_addresses) spoiled.push_back(format_mac(mac));
        std::printf("%s\n", json_text(out).c_str());
        return;
    }
    std::printf("pool of %s\n", terminal_text(store.display_name()).c_str());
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
    pool->require_subcommand(0, 1);

    CLI::App* add = pool->add_subcommand("add", "add the inclusive range FIRST..LAST");
    add->add_option("FIRST", options->first, "first address, e.g. 025f3c000000")->required();
    add->add_option("LAST", options->last, "last address, e.g. 02:5f:3c:00:ff:ff")->required();
    add->callback([&ctx, options] {
        Mac first = mac_option(options->first, "FIRST");
        Mac last = mac_option(options->last, "LAST");
        Range r = ctx.store().add_range(first, last);
        std::printf("added %s - %s, %llu addresses\n", format_mac(r.first).c_str(),
                    format_mac(r.last).c_str(),
                    static_cast<unsigned long long>(r.last - r.first + 1));
    });
    pool->callback([&ctx, options, pool] {
        if (pool->get_subcommands().empty()) show_pool(ctx, options->json);
    });
}

}  // namespace talvoline
