// Address texts, the tool's counter rule, the choice of the database and
// password-free printing of URLs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "line/store/mac.h"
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
    std::string message = scrub_message("failed for " + url + "\nwith s3cret and envsecret\n", url);
    unsetenv("PGPASSWORD");
    EXPECT_EQ(message, "failed for postgresql://line@h/d; with *** and ***");
}

}  // namespace
}  // namespace talvoline
