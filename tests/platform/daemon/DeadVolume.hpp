// DeadVolume: a volume that stopped answering, for daemon tests. Every call
// the daemon makes through its file-system seams (statPath, readLog) about a
// path at or below the volume's root waits, on the thread that made it,
// until the test revives the volume (counted as parked meanwhile, so the
// harness's settle() does not wait for it); then the call fails, as it does
// once a gone server's mount is ended. Paths elsewhere are answered by the
// real file system. A guard of kGuard real time ends a wait that nobody
// revives, so that a daemon that waits on its own thread fails its test
// instead of hanging it.
//
// With `ownMount`, the volume is a mount of its own in the mount table the
// daemon reads (as a network mount is), so that the daemon can find the
// whole mount silent; otherwise it lies on the root's.
//
// Declare it after the harness: it revives the volume, and waits until no
// call waits any more, before the harness goes.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "tests/platform/daemon/DaemonHarness.hpp"

namespace marnow::test {

class DeadVolume {
  public:
    explicit DeadVolume(DaemonHarness& h, std::string root = "/dead", bool ownMount = false)
        : h_(h), root_(std::move(root)) {
        if (ownMount) {
            h_.deps().mounts = MountTable::fromText("1 0 8:1 / / rw - ext4 /dev/vda rw\n2 1 0:52 / " + root_ +
                                                    " rw - fuse.nas nas rw\n");
        }
        h_.deps().statPath = [this](const std::string& path, struct stat& out) {
            if (holds(path)) {
                hang();
                return ENOTCONN;
            }
            return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
        };
        h_.deps().readLog = [this](const std::string& path, std::size_t lines) {
            if (!holds(path)) {
                return readLogTail(path, lines);
            }
            hang();
            LogTailRead read;
            read.problem = LogReadProblem{LogReadProblem::Kind::unreadable, ENOTCONN,
                                          "cannot read " + path + ": " + std::strerror(ENOTCONN)};
            return read;
        };
    }
    ~DeadVolume() { revive(); }
    DeadVolume(const DeadVolume&) = delete;
    DeadVolume& operator=(const DeadVolume&) = delete;

    const std::string& root() const noexcept { return root_; }
    std::string path(const std::string& name) const { return root_ + "/" + name; }
    bool holds(const std::string& path) const { return path == root_ || path.rfind(root_ + "/", 0) == 0; }

    // Waits until revived; on a pool thread.
    void hang() {
        ++hanging_;
        const auto until = std::chrono::steady_clock::now() + kGuard;
        h_.parkWhile([this, until] { return !revived_->load() && std::chrono::steady_clock::now() < until; });
        --hanging_;
    }
    // Calls that wait now.
    int hanging() const { return hanging_.load(); }
    // Waits (at most ten seconds of real time) until `count` calls wait.
    bool waitForHanging(int count) const {
        for (int i = 0; i < 10000 && hanging_.load() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return hanging_.load() >= count;
    }
    // Ends every wait; the calls fail, and later ones fail at once.
    void revive() {
        revived_->store(true);
        for (int i = 0; i < 10000 && hanging_.load() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static constexpr std::chrono::seconds kGuard{30};

  private:
    DaemonHarness& h_;
    const std::string root_;
    std::shared_ptr<std::atomic<bool>> revived_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> hanging_{0};
};

}  // namespace marnow::test
