// One release everywhere: talvoimg's and talvoline's --version, the tool's
// banner, and the headers of the man pages as the build makes them, all
// against the version and the day in talvovpd_version.h.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "talvovpd_version.h"
#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace testsupport;

class Release : public E2E {};

TEST_F(Release, EveryProgramShowsTheRelease) {
    const std::string version = TALVOVPD_VERSION;
    struct Case {
        std::string program;
        std::string out;
    };
    for (const Case& c : std::vector<Case>{{TALVOIMG_PATH, "talvoimg " + version + "\n"},
                                           {TALVOLINE_PATH, "talvoline " + version + "\n"}}) {
        const RunResult r = run_program(c.program, {"--version"}, {});
        EXPECT_EQ(r.status, 0) << c.program << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.program;
        EXPECT_EQ(r.err, "") << c.program;
    }
    // The tool has no --version: its usage text starts with the banner.
    const RunResult r = run({"-h"});
    EXPECT_EQ(r.out.rfind("\nTALVOVPD  v" + version + " (beta) (" TALVOVPD_RELEASE_DAY ")\n\n", 0),
              0u)
        << r.out;
}

TEST_F(Release, TheManPagesCarryTheRelease) {
    const std::string header =
        " 1 \"" TALVOVPD_RELEASE_DATE "\" \"talvovpd " TALVOVPD_VERSION "\" \"User Commands\"\n";
    for (const std::string page : {"talvovpd", "talvoimg", "talvoline"}) {
        const std::string text = read_text(std::string(TALVOVPD_MAN_DIR) + "/" + page + ".1");
        std::string name = page;
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(text.rfind(".TH " + name + header, 0), 0u) << page << ":\n"
                                                             << text.substr(0, 120);
        // A placeholder that the build did not fill in.
        EXPECT_EQ(text.find("@PROJECT_"), std::string::npos) << page;
        EXPECT_EQ(text.find("@TALVOVPD_"), std::string::npos) << page;
    }
}

}  // namespace
