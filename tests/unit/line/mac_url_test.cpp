// Address texts, the tool's counter rule, the choice of the database and
// password-free printing of URLs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "line/store/mac.h"
#include "line/store/pg_module.h"
#include "line/store/url.h"

namespace talvoline {
namespace {

TEST(Mac, ParsesBothFormsAndRejectsEverythingElse) {
    struct Case {
        const char* text;
        std::optional<Mac> mac;
    };
    const Case cases[] = {
        {"025f3c000000", 0x025f3c000000ULL},
        {"02:5F:3c:0a:0B:ff", 0x025f3c0a0bffULL},
        {"ffffffffffff", 0xffffffffffffULL},
        {"025f3c00000", std::nullopt},    // 11 digits
        {"025f3c0000000", std::nullopt},  // 13 digits
        {"025f3c00000g", std::nullopt},
        {"02-5f-3c-00-00-00", std::nullopt},
        {"02:5f:3c:00:00:0", std::nullopt},
        {"025f:3c:00:00:00:", std::nullopt},  // 17 characters, colons misplaced
        {" 025f3c000000", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_mac(c.text), c.mac);
    }
    EXPECT_EQ(format_mac(0x025f3c0a0bffULL), "02:5f:3c:0a:0b:ff");
    EXPECT_EQ(mac_argument(0x000000000001ULL), "000000000001");
}

TEST(Mac, ABlockFitsWhenTheToolCanIncrementThroughIt) {
    struct Case {
        Mac first;
        int count;
        bool fits;
    };
    const Case cases[] =
        {
            {0x025f3cfffffdULL, 3, true},  {0x025f3cfffffeULL, 3, false},
            {0x025f3cffffffULL, 1, true},  {0x025f3cffffffULL, 2, false},
            {0x025f3c11ffffULL, 3, true},  // carries into byte 3 are fine
            {0x025f3c000000ULL, 0, false},
        };
    for (const Case& c : cases) {
        SCOPED_TRACE(format_mac(c.first) + " x" + std::to_string(c.count));
        EXPECT_EQ(block_fits_counter(c.first, c.count), c.fits);
    }
    EXPECT_EQ(block_size_for_ports(1), 1);
    EXPECT_EQ(block_size_for_ports(2), 3);
}

TEST(Database, OptionThenEnvironmentThenDefault) {
    unsetenv(kDbEnvironment);
    EXPECT_EQ(choose_database(""), "talvoline.db");
    setenv(kDbEnvironment, "postgresql:///line", 1);
    EXPECT_EQ(choose_database(""), "postgresql:///line");
    EXPECT_EQ(choose_database("x.db"), "x.db");
    unsetenv(kDbEnvironment);
    EXPECT_TRUE(is_postgresql_url("postgres://h/d"));
    EXPECT_FALSE(is_postgresql_url("postgresql.db"));
}

TEST(Database, PasswordsNeverReachAPrintedUrlOrMessage) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"postgresql://line:s3cret@db.example/line", "postgresql://line@db.example/line"},
        {"postgresql://line:s3cret@db.example", "postgresql://line@db.example"},
        {"postgres://line@db.example/line?password=s3cret", "postgres://line@db.example/line"},
        {"postgresql://h/d?sslmode=require&password=s3cret&connect_timeout=3",
         "postgresql://h/d?sslmode=require&connect_timeout=3"},
        {"postgresql://h/d?password=s3cret&sslmode=require", "postgresql://h/d?sslmode=require"},
        {"postgresql://line:p%40ss@h/d", "postgresql://line@h/d"},
        {"line.db", "line.db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(redact_url(c.url), c.shown);
    }
    setenv("PGPASSWORD", "envsecret", 1);
    std::string url = "postgresql://line:s3cret@h/d";
    PgTarget target = describe_postgresql(url);
    std::string message = scrub_message("failed for " + url + "\nwith s3cret and envsecret\n", url,
                                        target.display, target.secrets);
    unsetenv("PGPASSWORD");
    EXPECT_EQ(message, "failed for postgresql://line@h/d; with *** and ***");
}

TEST(Database, TheKindComesFromTheFormAndUnknownSchemesAreRefused) {
    struct Case {
        const char* db;
        std::optional<DbKind> kind;  // nullopt: refused
        const char* text;            // what is opened
    };
    const Case cases[] = {
        {"line.db", DbKind::sqlite, "line.db"},
        {"./host=x.db", DbKind::sqlite, "./host=x.db"},
        {"postgresql.db", DbKind::sqlite, "postgresql.db"},
        {"dir/a://b", DbKind::sqlite, "dir/a://b"},
        {"postgresql://h/d", DbKind::postgresql, "postgresql://h/d"},
        {"POSTGRESQL://u:P@h/d", DbKind::postgresql, "postgresql://u:P@h/d"},
        {"Postgres://h/d", DbKind::postgresql, "postgres://h/d"},
        {"host=h dbname=d", DbKind::postgresql, "host=h dbname=d"},
        {"  dbname = d", DbKind::postgresql, "  dbname = d"},
        {"mysql://u:pw@h/d", std::nullopt, ""},
        {"sqlite://line.db", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        if (!c.kind) {
            try {
                classify_database(c.db);
                ADD_FAILURE() << "accepted";
            } catch (const DatabaseRefused& e) {
                EXPECT_NE(std::string(e.what()).find("unknown database scheme"), std::string::npos);
                EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos) << e.what();
            }
            continue;
        }
        DatabaseTarget t = classify_database(c.db);
        EXPECT_EQ(t.kind, *c.kind);
        EXPECT_EQ(t.text, c.text);
    }
}

// libpq's parser finds the passwords; the display must hold none of them,
// and texts whose password libpq would misplace are refused unseen.
TEST(Database, LibpqFindsEveryPasswordAndTheDisplayHoldsNone) {
    struct Case {
        const char* db;
        const char* display;  // nullptr: refused, with `says`
        std::vector<std::string> secrets;
        const char* says = "";
    };
    const Case cases[] = {
        {"postgresql://u:Zq?9x@h/line", "postgresql://u@h/line", {"Zq?9x"}},
        {"postgresql://u:Zq%2F9x@h/line", "postgresql://u@h/line", {"Zq/9x"}},
        {"postgresql://u:Zq:9x@h:5433/line?sslmode=disable",
         "postgresql://u@h:5433/line?sslmode=disable",
         {"Zq:9x"}},
        {"postgresql://u@h/line?sslpassword=Zq9x&application_name=a",
         "postgresql://u@h/line?application_name=a",
         {"Zq9x"}},
        {"postgresql://h/line", "postgresql://h/line", {}},
        {"host=h dbname=line password='Zq 9x' user=u", "user=u dbname=line host=h", {"Zq 9x"}},
        {"host=h dbname='my line' sslpassword=Zq9x", "dbname='my line' host=h", {"Zq9x"}},
        {"postgresql://u:Zq/9x@h/line", nullptr, {}, "after its user part"},
        {"postgresql://u:Zq@9x@h/line", nullptr, {}, "after its user part"},
        {"postgresql://u:Zq9x/line", nullptr, {}, "port is not a number"},
        {"postgresql://u:Zq?9x/a@h/line", nullptr, {}, "not one libpq can read"},
        {"host=h password=Zq 9x", nullptr, {}, "not one libpq can read"},
        {"host=h password='Zq9x", nullptr, {}, "not one libpq can read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        if (!c.display) {
            try {
                describe_postgresql(c.db);
                ADD_FAILURE() << "accepted";
            } catch (const DatabaseRefused& e) {
                std::string what = e.what();
                EXPECT_NE(what.find(c.says), std::string::npos) << what;
                EXPECT_EQ(what.find("Zq"), std::string::npos) << what;
                EXPECT_EQ(what.find("9x"), std::string::npos) << what;
            }
            continue;
        }
        PgTarget t = describe_postgresql(c.db);
        EXPECT_EQ(t.display, c.display);
        EXPECT_EQ(t.secrets, c.secrets);
    }
}

}  // namespace
}  // namespace talvoline
