/*
 * Builds the simulated station that the line tests run against and reads back what its runs leave.
 * The constructor writes the machine description and the master image into a temporary folder.
 * After that, line(), line_with() and start_line() launch the binary there with the same database,
 * machine and identity, either waiting for it or leaving it in the background. The remaining
 * methods read the EEPROM files and the database afresh on each call, so tests compare stored
 * results rather than program output. The free functions check records that were read this way.
 */
#include "tests/e2e/line/line_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "talvoimg/patch_file.h"
#include "tests/support/image_builder.h"

namespace linetest {

using testsupport::AdapterSpec;

// The index alone decides a board's bus and kind: with a count of 3, boards 0 and 2 share one kind
// on buses 2 and 4, and board 1 is the one-port kind on bus 3.
std::vector<AdapterSpec> mixed_boards(int count, int write_us, int read_us) {
    std::vector<AdapterSpec> boards;
    for (int i = 0; i < count; ++i) {
        AdapterSpec a = testsupport::adapter_at(2 + i, 0, 0, i % 2 == 0 ? 0x7A20 : 0x7A40);
        if (i % 2 != 0) {
            a.chip_id = 0xB6;
            a.ports = 1;
        }
        a.write_us = write_us;
        a.read_us = read_us;
        boards.push_back(a);
    }
    return boards;
}

Station::Station(const std::vector<AdapterSpec>& boards, const std::string& db, bool realtime)
    : boards_(boards) {
    // Names must be filled in before write_machine() gets the boards, because eeprom() later looks
    // for the same file names in the folder. A name the test chose is kept.
    for (size_t i = 0; i < boards_.size(); ++i)
        if (boards_[i].eeprom_image.empty())
            boards_[i].eeprom_image = "board" + std::to_string(i) + ".eeprom";
    testsupport::HostSpec host;
    host.realtime = realtime;
    machine_ = testsupport::write_machine(dir(), host, boards_);
    testsupport::write_file(dir() / "master.raw", testsupport::master_image());
    db_ = db.empty() ? (dir() / "line.db").string() : db;
    // Taken from the temporary folder's name, so stations in different folders count as different
    // machines even on one shared database.
    machine_id_ = "pc-" + dir().filename().string();
}

testsupport::RunResult Station::line(const std::vector<std::string>& args, double timeout) const {
    return line_with(TALVOLINE_PATH, args, timeout);
}

testsupport::RunResult Station::line_with(const std::string& program,
                                          const std::vector<std::string>& args,
                                          double timeout) const {
    testsupport::RunOptions options;
    options.cwd = dir();
    options.env["TALVOVPD_SIM"] = machine_.string();
    options.env["TALVOLINE_MACHINE_ID"] = machine_id_;
    // Applied after the two variables above, so a set_env() of the same name wins.
    for (const auto& [name, value] : env_) options.env[name] = value;
    options.timeout_seconds = timeout;
    std::vector<std::string> all;
    // Only the first argument is looked at; a --db further along would still get the station's own
    // put before it.
    if (args.empty() || args[0] != "--db") all = {"--db", db_};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::run_program(program, all, options);
}

pid_t Station::start_line(const std::vector<std::string>& args, const std::string& out_file) const {
    std::vector<std::string> argv = {TALVOLINE_PATH};
    if (args.empty() || args[0] != "--db") argv.insert(argv.end(), {"--db", db_});
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = (dir() / out_file).string();
    // These strings are built before the fork and must live until execv, as putenv keeps the
    // pointer instead of copying the text.
    const std::string machine = "TALVOVPD_SIM=" + machine_.string();
    const std::string machine_id = "TALVOLINE_MACHINE_ID=" + machine_id_;
    std::vector<std::string> more;
    for (const auto& [name, value] : env_) more.push_back(name + "=" + value);
    pid_t pid = fork();
    if (pid == 0) {
        // _exit ends the child without running the test process's exit handlers or flushing its
        // copied stdio buffers.
        if (chdir(dir().c_str()) != 0) _exit(126);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        std::vector<char*> args_c;
        for (auto& a : argv) args_c.push_back(a.data());
        args_c.push_back(nullptr);
        putenv(const_cast<char*>(machine.c_str()));
        putenv(const_cast<char*>(machine_id.c_str()));
        for (auto& m : more) putenv(m.data());
        execv(argv[0].c_str(), args_c.data());
        _exit(127);
    }
    // The child is still running here; the caller has to wait for it.
    return pid;
}

testsupport::RunResult Station::tool(const std::vector<std::string>& args) const {
    return testsupport::run_tool(machine_, args, dir());
}

std::vector<uint8_t> Station::eeprom(size_t i) const {
    auto path = dir() / boards_.at(i).eeprom_image;
    if (!std::filesystem::exists(path)) return {};
    return testsupport::read_file(path);
}

std::string Station::slot(size_t i) const {
    char text[16];
    // Numbers are hexadecimal: the board at index 8 sits on bus 10 and gives "0a:00.0".
    std::snprintf(text, sizeof text, "%02x:%02x.%x", boards_.at(i).bus, boards_.at(i).device,
                  boards_.at(i).function);
    return text;
}

std::vector<uint8_t> Station::programmed(size_t i, talvoline::Mac first) const {
    auto outcome = tv::talvoimg::patch_image(testsupport::read_file(dir() / "master.raw"),
                                             talvoline::mac_argument(first), boards_.at(i).ports,
                                             boards_.at(i).eeprom_size);
    // Not fatal: the image is returned even after an error, and the test goes on.
    EXPECT_EQ(outcome.error, "");
    return outcome.image;
}

std::vector<talvoline::BoardRecord> Station::records() const {
    return talvoline::Store::open(db_)->boards();
}

talvoline::PoolStatus Station::pool() const {
    return talvoline::Store::open(db_)->pool_status();
}

// Later matches replace earlier ones, so the result depends on the order of the records. The
// pointer refers into the caller's vector and is valid only while that vector is unchanged.
const talvoline::BoardRecord* last_ok(const std::vector<talvoline::BoardRecord>& records,
                                      const std::string& slot) {
    const talvoline::BoardRecord* found = nullptr;
    for (const auto& r : records)
        if (r.slot == slot && r.result == "ok") found = &r;
    return found;
}

void expect_disjoint_blocks(const std::vector<talvoline::BoardRecord>& records) {
    std::set<talvoline::Mac> seen;
    for (const auto& r : records) {
        if (r.result != "ok") continue;
        // A fatal failure leaves only this function; the calling test continues.
        ASSERT_TRUE(r.mac.has_value()) << r.slot;
        // Each address is inserted singly, so partial overlaps show too: two-address blocks
        // starting at 10 and 11 collide on 11.
        for (int k = 0; k < r.mac_count; ++k)
            EXPECT_TRUE(seen.insert(*r.mac + static_cast<talvoline::Mac>(k)).second)
                << talvoline::format_mac(*r.mac + static_cast<talvoline::Mac>(k)) << " given twice";
    }
}

}  // namespace linetest
