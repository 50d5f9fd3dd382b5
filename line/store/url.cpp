// Database choice and password-free printing of database URLs.
#include "line/store/url.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <vector>

namespace talvoline {
namespace {

constexpr const char* kMask = "***";

std::vector<std::string> secrets(const std::string& db) {
    std::vector<std::string> found;
    if (is_postgresql_url(db)) {
        char* error = nullptr;
        if (PQconninfoOption* options = PQconninfoParse(db.c_str(), &error)) {
            for (PQconninfoOption* o = options; o->keyword; ++o) {
                if (std::string(o->keyword) == "password" && o->val && *o->val)
                    found.emplace_back(o->val);
            }
            PQconninfoFree(options);
        }
        PQfreemem(error);
    }
    if (const char* env = std::getenv("PGPASSWORD"); env && *env) found.emplace_back(env);
    return found;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
}

}  // namespace

std::string choose_database(const std::string& option) {
    if (!option.empty()) return option;
    if (const char* env = std::getenv(kDbEnvironment); env && *env) return env;
    return kDefaultDb;
}

bool is_postgresql_url(const std::string& db) {
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

std::string redact_url(const std::string& db) {
    if (!is_postgresql_url(db)) return db;
    std::string url = db;
    size_t start = url.find("://") + 3;
    size_t end = url.find_first_of("/?", start);
    size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at != std::string::npos && at >= start) {
        size_t colon = url.find(':', start);
        if (colon != std::string::npos && colon < at) url.erase(colon, at - colon);
    }
    // password=... among the query parameters
    size_t query = url.find('?');
    while (query != std::string::npos) {
        size_t key = url.find("password=", query);
        if (key == std::string::npos) break;
        if (url[key - 1] != '?' && url[key - 1] != '&') {
            query = key + 1;
            continue;
        }
        size_t value_end = url.find('&', key);
        size_t erase_from = url[key - 1] == '&' ? key - 1 : key;
        size_t erase_to = value_end == std::string::npos ? url.size()
                          : url[key - 1] == '&'          ? value_end
                                                         : value_end + 1;
        url.erase(erase_from, erase_to - erase_from);
        query = erase_from;
    }
    if (!url.empty() && url.back() == '?') url.pop_back();
    return url;
}

std::string scrub_message(const std::string& message, const std::string& db) {
    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    replace_all(text, "\n", "; ");
    replace_all(text, "\t", "");
    if (is_postgresql_url(db)) replace_all(text, db, redact_url(db));
    for (const auto& secret : secrets(db)) replace_all(text, secret, kMask);
    return text;
}

}  // namespace talvoline
