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
// call waits any more, before the harness goes. A call made after that
// fails at once, touching neither.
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
        : state_(std::make_shared<State>(h, std::move(root))) {
        if (ownMount) {
            h.deps().mounts = MountTable::fromText("1 0 8:1 / / rw - ext4 /dev/vda rw\n2 1 0:52 / " +
                                                   state_->root + " rw - fuse.nas nas rw\n");
        }
        // The seams hold the state, not this object: a pool thread may make
        // a call after the volume (and the harness) are gone, and then it
        // fails at once.
        h.deps().statPath = [state = state_](const std::string& path, struct stat& out) {
            if (state->holds(path)) {
                state->hang();
                return ENOTCONN;
            }
            return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
        };
        h.deps().readLog = [state = state_](const std::string& path, std::size_t lines) {
            if (!state->holds(path)) {
                return readLogTail(path, lines);
            }
            state->hang();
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
        state_->revived.store(true);
        for (int i = 0; i < 10000 && state_->hanging.load() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static constexpr std::chrono::seconds kGuard{30};

  private:
    struct State {
        State(DaemonHarness& harness, std::string at) : h(harness), root(std::move(at)) {}

        bool holds(const std::string& path) const { return path == root || path.rfind(root + "/", 0) == 0; }
        // Waits until revived, on a pool thread. Counted before it looks, so
        // that revive() waits for a call that saw the volume dead; once
        // revived it touches the harness no more.
        void hang() {
            ++hanging;
            if (!revived.load()) {
                const auto until = std::chrono::steady_clock::now() + kGuard;
                h.parkWhile(
                    [this, until] { return !revived.load() && std::chrono::steady_clock::now() < until; });
            }
            --hanging;
        }

        DaemonHarness& h;
        const std::string root;
        std::atomic<bool> revived{false};
        std::atomic<int> hanging{0};
    };
    std::shared_ptr<State> state_;
};

}  // namespace marnow::test
