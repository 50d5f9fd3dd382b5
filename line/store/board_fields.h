// The fields of the production log, once: their names (the columns of the
// boards table, the JSON keys and CSV columns of `boards`), how a record's
// value reaches the database and how a stored value comes back. A new field
// is a row here, a member of BoardRecord and a migration adding its column.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "line/store/sql.h"
#include "line/store/store.h"

namespace talvoline {

struct BoardField {
    const char* name;
    // The record's value: NULL (monostate) for an empty optional text, an
    // integer, or a text.
    SqlValue (*get)(const BoardRecord&);
    // Sets the record's member from a stored value (nullopt: NULL).
    void (*set)(BoardRecord&, const std::optional<std::string>&);
};

inline constexpr size_t kBoardFieldCount = 13;

// In the order of the CSV columns and JSON keys.
extern const std::array<BoardField, kBoardFieldCount> kBoardFields;

// "station, slot, ..." for a SELECT or an INSERT.
std::string board_columns();

}  // namespace talvoline
