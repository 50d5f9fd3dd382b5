// The numbered schema migrations, compiled in from migrations/<dialect>/NNN_*.sql.
#pragma once

#include <span>
#include <string_view>

namespace talvoline {

struct Migration {
    int version;           // NNN of the file name; the schema version after it ran
    std::string_view sql;  // the script
};

// The migrations of "sqlite" or "postgresql", in the order of their versions
// (empty for an unknown dialect).
std::span<const Migration> migrations_for(std::string_view dialect);

}  // namespace talvoline
