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
// call waits any more, before the harness goes. The daemon's seams keep
// what they need of the volume: a call that comes after it is gone (a look
// of the daemon's still on its way when the test ends) fails at once, never
// reaching into it or into the harness.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/platform/daemon/DaemonHarness.hpp"

namespace marnow::test {

class DeadVolume {
  public:
    explicit DeadVolume(DaemonHarness& h, std::string root = "/dead", bool ownMount = false)
        : h_(h), state_(std::make_shared<State>(std::move(root))) {
        if (ownMount) {
            h_.deps().mounts = MountTable::fromText("1 0 8:1 / / rw - ext4 /dev/vda rw\n2 1 0:52 / " +
                                                    state_->root + " rw - fuse.nas nas rw\n");
        }
        h_.deps().statPath = [state = state_, &h](const std::string& path, struct stat& out) {
            if (state->holds(path)) {
                state->hang(h);
                return ENOTCONN;
            }
            return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
        };
        h_.deps().readLog = [state = state_, &h](const std::string& path, std::size_t lines) {
            if (!state->holds(path)) {
                return readLogTail(path, lines);
            }
            state->hang(h);
            LogTailRead read;
            read.problem = LogReadProblem{LogReadProblem::Kind::unreadable, ENOTCONN,
                                          "cannot read " + path + ": " + std::strerror(ENOTCONN)};
            return read;
        };
    }
    ~DeadVolume() { revive(); }
    DeadVolume(const DeadVolume&) = delete;
    DeadVolume& operator=(const DeadVolume&) = delete;

    const std::string& root() const noexcept { return state_->root; }
    std::string path(const std::string& name) const { return state_->root + "/" + name; }
    bool holds(const std::string& path) const { return state_->holds(path); }

    // Waits until revived; on a pool thread.
    void hang() { state_->hang(h_); }
    // Calls that wait now.
    int hanging() const { return state_->hanging.load(); }
    // Waits (at most ten seconds of real time) until `count` calls wait.
    bool waitForHanging(int count) const {
        for (int i = 0; i < 10000 && state_->hanging.load() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return state_->hanging.load() >= count;
    }
    // Ends every wait; the calls fail, and later ones fail at once.
    void revive() {
        {
            const std::lock_guard lock(state_->mutex);
            state_->revived.store(true);
        }
        for (int i = 0; i < 10000 && state_->hanging.load() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static constexpr std::chrono::seconds kGuard{30};

  private:
    // Shared with the seams, which may be called after the volume is gone.
    struct State {
        explicit State(std::string path) : root(std::move(path)) {}
        bool holds(const std::string& path) const { return path == root || path.rfind(root + "/", 0) == 0; }
        // A call that begins once the volume is revived fails at once and
        // touches nothing of the harness: the harness may be going.
        void hang(DaemonHarness& h) {
            {
                const std::lock_guard lock(mutex);
                if (revived.load()) {
                    return;
                }
                ++hanging;
            }
            const auto until = std::chrono::steady_clock::now() + kGuard;
            h.parkWhile(
                [this, until] { return !revived.load() && std::chrono::steady_clock::now() < until; });
            --hanging;
        }

        const std::string root;
        std::mutex mutex;
        std::atomic<bool> revived{false};
        std::atomic<int> hanging{0};
    };

    DaemonHarness& h_;
    const std::shared_ptr<State> state_;
};

}  // namespace marnow::test
