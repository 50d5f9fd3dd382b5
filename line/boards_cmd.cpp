// talvoline boards: the production log, as a table, JSON or CSV. Stored
// texts are written by the rules of safe_text.h: whatever bytes the log
// holds, the output is well-formed and shows them as text.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "line/commands.h"
#include "line/safe_text.h"
#include "line/store/board_fields.h"

namespace talvoline {
namespace {

// At most one of the two is set, since the flags exclude each other; with neither, the table is
// printed.
struct BoardsOptions {
    bool json = false;
    bool csv = false;
};

// Walks kBoardFields, so a field added there appears in both JSON and CSV without a change here.
// An integer stays a JSON number, a string stays text, and any other value becomes null.
nlohmann::json to_json(const BoardRecord& b) {
    nlohmann::json out = nlohmann::json::object();
    for (const BoardField& f : kBoardFields) {
        const SqlValue v = f.get(b);
        if (const auto* n = std::get_if<std::int64_t>(&v))
            out[f.name] = *n;
        else if (const auto* t = std::get_if<std::string>(&v))
            out[f.name] = *t;
        else
            out[f.name] = nullptr;
    }
    return out;
}

// A CSV field, quoted when it holds a comma, a quote or a line end.
std::string csv_field(const std::string& text) {
    // Inside the quotes each quote is doubled: a,"b" becomes "a,""b""". Text with none of these
    // characters is returned as it is.
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The text of one CSV cell before quoting. Null gives an empty cell, strings pass through
// csv_text, and numbers are written as JSON writes them.
std::string field_text(const nlohmann::json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return csv_text(value.get<std::string>());
    return value.dump();
}

void show_boards(RunContext& ctx, const BoardsOptions& options) {
    auto list = ctx.store().boards();
    if (options.json) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& b : list) out.push_back(to_json(b));
        // An empty log still prints an array, [], so a reader of the JSON always gets a valid
        // document.
        std::printf("%s\n", json_text(out).c_str());
        return;
    }
    if (options.csv) {
        std::string line;
        for (const BoardField& f : kBoardFields)
            line += (line.empty() ? "" : ",") + std::string(f.name);
        // The header is printed before the records are looked at, so an empty log gives a CSV of
        // this one line.
        std::printf("%s\r\n", line.c_str());
        for (const auto& b : list) {
            nlohmann::json j = to_json(b);
            line.clear();
            // The header can tell its first column by the line being empty, but a row cannot: its
            // first cell may itself be empty, and the comma after it would be lost. With a null
            // first cell and A1 in the second, the row must start ",A1".
            bool first = true;
            // The columns follow kBoardFields, as the header does; iterating over j instead would
            // give the keys in sorted order and put values under the wrong names. Quoting comes
            // last, so it covers the text as it is finally written.
            for (const BoardField& f : kBoardFields) {
                line += (first ? "" : ",") + csv_field(field_text(j[f.name]));
                first = false;
            }
            std::printf("%s\r\n", line.c_str());
        }
        return;
    }
    if (list.empty()) {
        std::printf("no boards on record in %s\n",
                    terminal_text(ctx.store().display_name()).c_str());
        return;
    }
    std::printf("%-20s %-16s %-8s %-12s %-20s %-6s %s\n", "finished", "station", "slot", "chip",
                "mac", "result", "error");
    for (const auto& b : list) {
        std::string mac = b.mac ? format_mac(*b.mac) : "-";
        // The first address stands for the whole block: with a mac_count of 3 it is followed by "
        // +2".
        if (b.mac && b.mac_count > 1) mac += " +" + std::to_string(b.mac_count - 1);
        std::printf("%-20s %-16s %-8s %-12s %-20s %-6s %s\n", terminal_text(b.finished).c_str(),
                    terminal_text(b.station).c_str(), terminal_text(b.slot).c_str(),
                    terminal_text(b.chip).c_str(), mac.c_str(), terminal_text(b.result).c_str(),
                    terminal_text(b.error).c_str());
    }
}

}  // namespace

void add_boards_command(CLI::App& app, RunContext& ctx) {
    // The flags write into this object and the callback reads it during parsing, after this
    // function has returned. The callback's copy of the pointer keeps it alive; ctx is held by
    // reference and must outlive the application's parsing.
    auto options = std::make_shared<BoardsOptions>();
    CLI::App* boards = app.add_subcommand("boards", "show the production log");
    auto* json = boards->add_flag("--json", options->json, "print an array of JSON records");
    auto* csv = boards->add_flag("--csv", options->csv, "print CSV with a header line");
    json->excludes(csv);
    boards->callback([&ctx, options] { show_boards(ctx, *options); });
}

}  // namespace talvoline
