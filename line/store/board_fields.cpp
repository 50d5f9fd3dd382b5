// The production log's field table; see board_fields.h.
#include "line/store/board_fields.h"

namespace talvoline {
namespace {

// NULL and an empty text both read back as "", so a member that OPTIONAL_FIELD stored as NULL
// returns as the empty text it was.
std::string text_of(const std::optional<std::string>& v) {
    return v.value_or("");
}

// NULL reads as 0. std::stoi throws one exception for a text without a number and another for a
// number too large for int; both derive from std::exception and leave here as a StoreError that
// names the value.
int int_of(const std::optional<std::string>& v) {
    if (!v) return 0;
    try {
        return std::stoi(*v);
    } catch (const std::exception&) {
        throw StoreError("unexpected value in the database: " + *v);
    }
}

SqlValue null_if_empty(const std::string& text) {
    if (text.empty()) return std::monostate{};
    return text;
}

// Rows: a text always stored (TEXT_FIELD), a text stored NULL when empty
// (OPTIONAL_FIELD), and the integers.
#define TEXT_FIELD(member)                                                                    \
    {                                                                                         \
#member, [](const BoardRecord& b)                                                     \
                      -> SqlValue { return b.member; }, [](BoardRecord & b,                   \
                                                           const std::optional <std::string>& \
                                                               v) { b.member = text_of(v); }  \
    }
// Differs from TEXT_FIELD in the getter alone: the setter can be the same because text_of turns
// NULL back into "".
#define OPTIONAL_FIELD(member)                                                                     \
    {                                                                                              \
#member, [](const BoardRecord&                                                             \
                        b) { return null_if_empty(b.member); },                                    \
                                                             [](BoardRecord & b,                   \
                                                                const std::optional <std::string>& \
                                                                    v) { b.member = text_of(v); }  \
    }
// The braces in std::int64_t{...} refuse a narrowing conversion when compiling, so the member must
// be of an integer type that always fits. As in the other two macros, #member makes the member's
// name the column's name: renaming one renames the other.
#define INTEGER_FIELD(member)                                                                     \
    {                                                                                             \
#member,                                                                                  \
            [](const BoardRecord& b)                                                              \
                 -> SqlValue { return std::int64_t{b.member}; },                                  \
                                                              [](BoardRecord & b,                 \
                                                                 const std::optional <            \
                                                                     std::string>&                \
                                                                     v) { b.member = int_of(v); } \
    }

}  // namespace

// insert_record binds values and record_of reads them by position in this table, so names and
// values stay in step only while both go through it. kBoardFieldCount must grow with a new row;
// were it larger than the rows given, the last entries would hold null names and null function
// pointers.
const std::array<BoardField, kBoardFieldCount> kBoardFields = {{
    TEXT_FIELD(station),
    TEXT_FIELD(slot),
    TEXT_FIELD(chip),
    INTEGER_FIELD(ports),
    OPTIONAL_FIELD(old_mac),
    {"mac",
     [](const BoardRecord& b) -> SqlValue {
         // A board that got no address is stored as NULL, which is what newest_ok tests to pass
         // over such records.
         if (!b.mac) return std::monostate{};
         return format_mac(*b.mac);
     },
     [](BoardRecord& b, const std::optional<std::string>& v) {
         // NULL leaves the member as it is, so the caller must pass a record whose mac is not set
         // yet, as record_of does with its new one.
         if (v) b.mac = parse_mac(*v);
     }},
    INTEGER_FIELD(mac_count),
    OPTIONAL_FIELD(serial),
    OPTIONAL_FIELD(image_sha256),
    // A record written without a start time started when it finished.
    {"started",
     [](const BoardRecord& b) -> SqlValue { return b.started.empty() ? b.finished : b.started; },
     [](BoardRecord& b, const std::optional<std::string>& v) { b.started = text_of(v); }},
    TEXT_FIELD(finished),
    TEXT_FIELD(result),
    OPTIONAL_FIELD(error),
}};

#undef TEXT_FIELD
#undef OPTIONAL_FIELD
#undef INTEGER_FIELD

// Built from the table on each call, so a SELECT that uses it returns the columns in the order
// record_of expects.
std::string board_columns() {
    std::string list;
    for (const BoardField& f : kBoardFields)
        list += (list.empty() ? "" : ", ") + std::string(f.name);
    return list;
}

}  // namespace talvoline
