// A station for the talvoline tests: a simulated machine of boards in a
// temporary folder with the master image, the talvoline binary run there,
// and the database and EEPROM images it leaves read back.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "line/store/store.h"
#include "tests/support/machine_builder.h"
#include "tests/support/run_tool.h"

namespace linetest {

inline constexpr talvoline::Mac kPoolFirst = 0x025f3c100000ULL;

// Boards alternating two ports (Talvo2) and one port (TalvoMX), on buses 2,
// 3, ..., with 1024-byte EEPROMs; write_us 0 unless given.
std::vector<testsupport::AdapterSpec> mixed_boards(int count, int write_us = 0, int read_us = 0);

class Station {
public:
    // A machine of `boards` in a fresh folder; `db` empty: line.db there.
    // Each Station is a PC of its own (TALVOLINE_MACHINE_ID of its own).
    Station(const std::vector<testsupport::AdapterSpec>& boards, const std::string& db = "",
            bool realtime = false);

    const std::filesystem::path& dir() const { return dir_.path(); }
    const std::string& db() const { return db_; }
    const std::vector<testsupport::AdapterSpec>& boards() const { return boards_; }
    // The PC's identity its runs get; set_machine_id() makes it another's.
    const std::string& machine_id() const { return machine_id_; }
    void set_machine_id(const std::string& id) { machine_id_ = id; }
    // A variable of the environment every later run of the station gets.
    void set_env(const std::string& name, const std::string& value) { env_[name] = value; }

    // talvoline ARGS... in the folder, on the machine; with --db db() unless
    // ARGS start with a --db of their own.
    testsupport::RunResult line(const std::vector<std::string>& args, double timeout = 120) const;
    // The same with another talvoline binary (one copied beside a tool of the test's).
    testsupport::RunResult line_with(const std::string& program,
                                     const std::vector<std::string>& args,
                                     double timeout = 120) const;
    // The same, started in the background (with --db db() unless ARGS start
    // with a --db of their own); stdout to `out_file` in the folder, stderr
    // to `out_file`.err.
    pid_t start_line(const std::vector<std::string>& args, const std::string& out_file) const;
    // talvovpd ARGS... on the machine.
    testsupport::RunResult tool(const std::vector<std::string>& args) const;

    // The EEPROM image of board i ({} before the machine made it).
    std::vector<uint8_t> eeprom(size_t i) const;
    // "BB:00.0" of board i.
    std::string slot(size_t i) const;
    // What `talvovpd -P master.raw -M first` leaves in board i's EEPROM.
    std::vector<uint8_t> programmed(size_t i, talvoline::Mac first) const;

    std::vector<talvoline::BoardRecord> records() const;
    talvoline::PoolStatus pool() const;

private:
    testsupport::TempDir dir_;
    std::vector<testsupport::AdapterSpec> boards_;
    std::string db_;
    std::filesystem::path machine_;
    std::string machine_id_;
    std::map<std::string, std::string> env_;
};

// The ok record of `slot` with the highest id, or nullptr.
const talvoline::BoardRecord* last_ok(const std::vector<talvoline::BoardRecord>& records,
                                      const std::string& slot);

// Checks that the blocks of the ok records never share an address.
void expect_disjoint_blocks(const std::vector<talvoline::BoardRecord>& records);

}  // namespace linetest
