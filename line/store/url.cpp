// Database choice and password-free printing of database URLs, without libpq.
#include "line/store/url.h"

#include <cctype>
#include <cstdlib>

namespace talvoline {
namespace {

constexpr const char* kMask = "***";
// Three characters long: scheme_length() compares and redact_url() skips a literal 3, so the two
// must change with this text.
constexpr const char* kSchemeEnd = "://";
// Query parameters that carry a secret (libpq marks both as passwords).
constexpr const char* kSecretParameters[] = {"password", "sslpassword"};

// The search resumes behind the inserted text, so a replacement that contains `what` (a secret "*"
// masked as "***") is not matched again and the loop ends.
void replace_all(std::string& text, const std::string& what, const std::string& with) {
    // An empty text matches at every position and would keep the loop below running forever.
    if (what.empty()) return;
    for (size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
}

// The length of "scheme" in "scheme://...", or 0 when `db` is no URL.
size_t scheme_length(const std::string& db) {
    if (db.empty() || !std::isalpha(static_cast<unsigned char>(db[0]))) return 0;
    size_t n = 1;
    while (n < db.size() && (std::isalnum(static_cast<unsigned char>(db[n])) || db[n] == '+' ||
                             db[n] == '-' || db[n] == '.'))
        ++n;
    // `n` may equal the length here; compare() accepts that and reports a mismatch, so "abc" gives
    // 0.
    return db.compare(n, 3, kSchemeEnd) == 0 ? n : 0;
}

// True for "keyword=..." with optional white space before the '='.
bool is_keyword_string(const std::string& db) {
    size_t i = 0;
    while (i < db.size() && std::isspace(static_cast<unsigned char>(db[i]))) ++i;
    size_t start = i;
    while (i < db.size() && (std::isalnum(static_cast<unsigned char>(db[i])) || db[i] == '_')) ++i;
    // At least one keyword character is required, so "=x" and "./a=b.db" stay file paths.
    if (i == start) return false;
    while (i < db.size() && std::isspace(static_cast<unsigned char>(db[i]))) ++i;
    return i < db.size() && db[i] == '=';
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool secret_parameter(const std::string& name) {
    for (const char* secret : kSecretParameters)
        if (name == secret) return true;
    return false;
}

// The query of a URL without its secret parameters ("" when none is left).
std::string redact_query(const std::string& query) {
    std::string kept;
    size_t pos = 0;
    // `<=` lets an empty last piece through, so "a=1&" keeps its final '&'; `pos` then passes the
    // size and the loop ends.
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(pos, end - pos);
        // Without a '=' the whole piece is the name, so a bare "password" is dropped too.
        if (!secret_parameter(pair.substr(0, pair.find('=')))) {
            if (!kept.empty()) kept += '&';
            kept += pair;
        }
        pos = end + 1;
    }
    return kept;
}

}  // namespace

std::string choose_database(const std::string& option) {
    if (!option.empty()) return option;
    if (const char* env = std::getenv(kDbEnvironment); env && *env) return env;
    return kDefaultDb;
}

DatabaseTarget classify_database(const std::string& db) {
    if (size_t n = scheme_length(db)) {
        std::string scheme = lower(db.substr(0, n));
        if (scheme != "postgresql" && scheme != "postgres") {
            // Only the scheme is quoted, since the rest of the text may carry a password.
            throw DatabaseRefused("unknown database scheme \"" + scheme +
                                  "://\": give a SQLite file or a postgresql:// URL");
        }
        return {DbKind::postgresql, scheme + db.substr(n)};
    }
    if (is_keyword_string(db)) return {DbKind::postgresql, db};
    return {DbKind::sqlite, db};
}

bool is_postgresql_url(const std::string& db) {
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

std::string redact_url(const std::string& db) {
    if (!is_postgresql_url(db)) return db;
    const size_t start = db.find(kSchemeEnd) + 3;
    std::string head = db.substr(0, start);
    std::string rest = db.substr(start);
    // libpq takes user[:password] up to the first '@' met before any '/'.
    size_t at = rest.find_first_of("@/");
    if (at != std::string::npos && rest[at] == '@') {
        // In "ann:pw@h/db" the colon is at 3 and the '@' at 6, so three characters go and
        // "ann@h/db" is left. In "ann@h:5432" the colon follows the '@': it belongs to the port
        // and stays.
        size_t colon = rest.find(':');
        if (colon < at) rest.erase(colon, at - colon);
    }
    // Searched after the erase, so a '?' inside the password is not taken for the start of the
    // query.
    size_t query = rest.find('?');
    if (query == std::string::npos) return head + rest;
    std::string kept = redact_query(rest.substr(query + 1));
    return head + rest.substr(0, query) + (kept.empty() ? "" : "?" + kept);
}

std::string scrub_message(const std::string& message, const std::string& db,
                          const std::string& display, const std::vector<std::string>& secrets) {
    // Trailing line ends are cut before the others are replaced, or the text would end in a stray
    // "; ".
    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    replace_all(text, "\n", "; ");
    replace_all(text, "\t", "");
    // Runs before the masking: once a password inside `db` had become "***", the full text would
    // no longer match.
    if (db != display) replace_all(text, db, display);
    for (const auto& secret : secrets) replace_all(text, secret, kMask);
    // libpq reads this variable by itself, so its value need not be among `secrets`.
    if (const char* env = std::getenv("PGPASSWORD"); env && *env) replace_all(text, env, kMask);
    return text;
}

}  // namespace talvoline
