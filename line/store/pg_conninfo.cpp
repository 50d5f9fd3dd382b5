// Inside the PostgreSQL module: a connection string read with libpq's own
// parser, its passwords found where libpq finds them, and a display without
// them that libpq reads as the same connection less its passwords.
#include <libpq-fe.h>

#include <cctype>
#include <memory>

#include "line/store/pg_module.h"
#include "line/store/url.h"

namespace talvoline::pg {
namespace {

constexpr char kSecretMark = '*';  // libpq's dispchar of a password option

constexpr const char* kUrlRefused =
    "the database URL is not one libpq can read (write '@', '/', '?', '&', '=' and '%' inside a "
    "user name, password or database name as %40, %2F, %3F, %26, %3D and %25)";
constexpr const char* kKeywordsRefused =
    "the database connection string is not one libpq can read (keyword=value pairs; a value "
    "holding spaces in single quotes, with \\' and \\\\ inside)";
constexpr const char* kUserPartRefused =
    "the database URL holds an '@' after its user part: write '@' and '/' inside a user name or "
    "password as %40 and %2F";
constexpr const char* kPortRefused =
    "the database URL's port is not a number: write '/' inside a password as %2F";
constexpr const char* kDisplayRefused =
    "the database URL cannot be shown without its password: percent-encode the password, or give "
    "it in PGPASSFILE, PGPASSWORD or a service file";

struct Option {
    std::string keyword;
    std::string value;  // empty: not given
    bool secret = false;
};

struct FreeOptions {
    void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// The options `conninfo` gives, in libpq's order; throws `refused` when
// libpq cannot read it (libpq's own text may quote a piece of a password).
std::vector<Option> parse(const std::string& conninfo, const char* refused) {
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, FreeOptions> options(
        PQconninfoParse(conninfo.c_str(), &error));
    PQfreemem(error);
    if (!options) throw DatabaseRefused(refused);
    std::vector<Option> out;
    for (PQconninfoOption* o = options.get(); o->keyword; ++o) {
        out.push_back(
            {o->keyword, o->val ? o->val : "", o->dispchar && o->dispchar[0] == kSecretMark});
    }
    return out;
}

bool port_is_number(const std::string& port) {
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != ',') return false;
    return true;
}

// The user part libpq finds ends at the first '@' before any '/'; an '@'
// after it means a user name or password that held an '@' or '/' unencoded,
// and libpq would have taken a piece of it for a host or a database name.
void check_user_part(const std::string& url) {
    std::string rest = url.substr(url.find("://") + 3);
    size_t at = rest.find_first_of("@/");
    if (at != std::string::npos && rest[at] == '@') rest.erase(0, at + 1);
    if (rest.find('@') != std::string::npos) throw DatabaseRefused(kUserPartRefused);
}

// A keyword string value as libpq reads it back.
std::string quoted(const std::string& value) {
    bool plain = !value.empty();
    for (char c : value)
        if (std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '\\') plain = false;
    if (plain) return value;
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

PgTarget read_conninfo(const std::string& conninfo) {
    const bool url = is_postgresql_url(conninfo);
    PgTarget target;
    target.conninfo = conninfo;
    auto options = parse(conninfo, url ? kUrlRefused : kKeywordsRefused);
    for (const Option& o : options)
        if (o.secret && !o.value.empty()) target.secrets.push_back(o.value);
    if (!url) {
        for (const Option& o : options) {
            if (o.secret || o.value.empty()) continue;
            if (!target.display.empty()) target.display += ' ';
            target.display += o.keyword + "=" + quoted(o.value);
        }
        return target;
    }
    check_user_part(conninfo);
    for (const Option& o : options)
        if (o.keyword == "port" && !port_is_number(o.value)) throw DatabaseRefused(kPortRefused);
    target.display = redact_url(conninfo);
    // libpq must read the display as the same connection without passwords.
    auto shown = parse(target.display, kDisplayRefused);
    if (shown.size() != options.size()) throw DatabaseRefused(kDisplayRefused);
    for (size_t i = 0; i < shown.size(); ++i) {
        const bool same =
            shown[i].keyword == options[i].keyword &&
            (shown[i].secret ? shown[i].value.empty() : shown[i].value == options[i].value);
        if (!same) throw DatabaseRefused(kDisplayRefused);
    }
    return target;
}

}  // namespace talvoline::pg
