// The figures of a benchmark run: each with its value, its goal and whether
// the goal is met, printed as one table at the end.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Figure {
    std::string name;
    std::string value;
    std::string goal;
    bool met = false;
};

class Figures {
public:
    void add(Figure f) { rows_.push_back(std::move(f)); }
    const std::vector<Figure>& rows() const { return rows_; }
    bool all_met() const;
    // The table in Markdown, one row per figure.
    std::string table() const;

private:
    std::vector<Figure> rows_;
};

// "%.*f" of a value, for the table.
std::string fixed(double value, int decimals);

}  // namespace bench
