// The station locks of liveness.h.
#include "line/store/liveness.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvoline {
namespace {

// Keeps one lock at a time as an open descriptor with an flock on it. The kernel drops the flock
// when the last copy of the descriptor closes, which is how a killed process counts as dead
// without any cleanup of its own.
class FileStationLock : public StationLock {
public:
    explicit FileStationLock(std::string database) : database_(std::move(database)) {}
    ~FileStationLock() override { drop(); }

    void hold(std::int64_t id) override {
        drop();
        std::string path = path_of(id);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            throw StoreError("cannot create station lock " + path + ": " + std::strerror(errno));
        // Does not wait: a lock already held on this new id is an error, not something to queue
        // for.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved first, because close() may overwrite errno before the message is built.
            int err = errno;
            ::close(fd);
            throw StoreError("cannot lock station lock " + path + ": " + std::strerror(err));
        }
        fd_ = fd;
        id_ = id;
    }

    // Removes the file while the lock is still held and closes it after, so a lookup by path finds
    // a locked file or none. With fd_ at -1 a repeated call, such as the destructor's, does
    // nothing.
    void drop() override {
        if (fd_ < 0) return;
        ::unlink(path_of(id_).c_str());
        ::close(fd_);
        fd_ = -1;
    }

    bool alive(std::int64_t id) override {
        // Opened without O_CREAT, so asking about a dead station leaves no new file behind.
        int fd = ::open(path_of(id).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;  // ended, or settled by another run
        // Getting the lock means nobody holds it; the close below lets it go again. Only
        // EWOULDBLOCK counts as held.
        bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return held;
    }

    void forget(std::int64_t id) override { ::unlink(path_of(id).c_str()); }

private:
    std::string path_of(std::int64_t id) const {
        return database_ + "-station-" + std::to_string(id) + ".lock";
    }

    std::string database_;
    int fd_ = -1;
    std::int64_t id_ = 0;
};

constexpr std::int64_t kAdvisoryClass = 0x7476;  // first key of every station lock

class AdvisoryStationLock : public StationLock {
public:
    explicit AdvisoryStationLock(SqlConnection& db) : db_(db) {}

    // A session lock outlives the transaction it is taken in, and is waited for if another session
    // has it.
    void hold(std::int64_t id) override {
        db_.query("SELECT pg_advisory_lock(CAST(? AS INTEGER), CAST(? AS INTEGER))",
                  {kAdvisoryClass, id});
        held_ = id;
    }

    void drop() override {
        if (held_ == 0) return;
        db_.query("SELECT pg_advisory_unlock(CAST(? AS INTEGER), CAST(? AS INTEGER))",
                  {kAdvisoryClass, held_});
        held_ = 0;
    }

    bool alive(std::int64_t id) override {
        auto rows = db_.query("SELECT pg_try_advisory_lock(CAST(? AS INTEGER), CAST(? AS INTEGER))",
                              {kAdvisoryClass, id});
        bool got = !rows.empty() && rows[0][0] && *rows[0][0] == "t";
        // A lock won by the probe must be given back, or this session would make the dead station
        // look alive to others.
        if (got) {
            db_.query("SELECT pg_advisory_unlock(CAST(? AS INTEGER), CAST(? AS INTEGER))",
                      {kAdvisoryClass, id});
        }
        return !got;
    }

    // Nothing to clean up: the server drops a session's locks when the session ends.
    void forget(std::int64_t) override {}

private:
    SqlConnection& db_;
    std::int64_t held_ = 0;
};

}  // namespace

std::unique_ptr<StationLock> file_station_lock(const std::string& database) {
    return std::make_unique<FileStationLock>(database);
}

std::unique_ptr<StationLock> advisory_station_lock(SqlConnection& db) {
    return std::make_unique<AdvisoryStationLock>(db);
}

}  // namespace talvoline
