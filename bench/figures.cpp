#include "bench/figures.h"

#include <algorithm>
#include <cstdio>

namespace bench {
namespace {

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
    std::string out = "| " + pad("figure", w[0]) + " | " + pad("value", w[1]) + " | " +
                      pad("goal", w[2]) + " | met |\n";
    out += "|" + std::string(w[0] + 2, '-') + "|" + std::string(w[1] + 2, '-') + "|" +
           std::string(w[2] + 2, '-') + "|-----|\n";
    for (const Figure& f : rows_)
        out += "| " + pad(f.name, w[0]) + " | " + pad(f.value, w[1]) + " | " + pad(f.goal, w[2]) +
               " | " + (f.met ? "yes" : "no ") + " |\n";
    return out;
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace bench
