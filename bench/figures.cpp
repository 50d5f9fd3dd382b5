/*
 * Lays out the collected figures as a Markdown table and gives one verdict on them. The table
 * takes two passes over the rows, one to find the widest cell of each padded column and one to
 * print. The verdict is true when there are no rows at all.
 */
#include "bench/figures.h"

#include <algorithm>
#include <cstdio>

namespace bench {
namespace {

// A text wider than the column comes back whole; without the test the unsigned difference would
// wrap to a huge count.
std::string pad(const std::string& s, size_t width) {
    return s + std::string(width > s.size() ? width - s.size() : 0, ' ');
}

}  // namespace

bool Figures::all_met() const {
    return std::all_of(rows_.begin(), rows_.end(), [](const Figure& f) { return f.met; });
}

std::string Figures::table() const {
    size_t w[3] = {6, 5, 4};
    for (const Figure& f : rows_) {
        w[0] = std::max(w[0], f.name.size());
        w[1] = std::max(w[1], f.value.size());
        w[2] = std::max(w[2], f.goal.size());
    }
    // Built by appending to one string: GCC 12 at -O3 misreads the
    // temporaries of `"literal" + std::string(...)` as an overlapping copy.
    std::string out;
    auto row = [&](const std::string& a, const std::string& b, const std::string& c,
                   const char* met) {
        out += "| ";
        out += pad(a, w[0]);
        out += " | ";
        out += pad(b, w[1]);
        out += " | ";
        out += pad(c, w[2]);
        out += " | ";
        out += met;
        out += " |\n";
    };
    row("figure", "value", "goal", "met");
    for (size_t width : w) {
        out += '|';
        // Two extra dashes cover the spaces around a cell, so width 6 gives 8.
        out.append(width + 2, '-');
    }
    out += "|-----|\n";
    for (const Figure& f : rows_) row(f.name, f.value, f.goal, f.met ? "yes" : "no ");
    return out;
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace bench
