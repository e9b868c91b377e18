// HeldVolume: a volume that stopped answering, for watcher tests. A call on
// a held path (one of the roots, or a path below one) waits until released,
// then fails with ENOTCONN, as it does once a gone server's mount is ended;
// each is counted. Other paths are the file system's. Calls are held from
// the start, or from hold() when made with holding false. A guard of 20 s of
// real time ends a wait that nobody releases, so a watcher that waits on it
// fails its test instead of hanging it. Its state outlives it, for the
// threads still in a call.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MarnowPlatform/watch/WatchExecutor.hpp"

namespace marnow::test {

class HeldVolume {
  public:
    explicit HeldVolume(std::vector<std::string> roots, bool holding = true)
        : state_(std::make_shared<State>()) {
        state_->roots = std::move(roots);
        state_->holding = holding;
    }
    explicit HeldVolume(std::string root) : HeldVolume(std::vector<std::string>{std::move(root)}) {}
    ~HeldVolume() { release(); }
    HeldVolume(const HeldVolume&) = delete;
    HeldVolume& operator=(const HeldVolume&) = delete;

    // A stat that holds the held paths.
    StatCall stat() const {
        return [state = state_](const std::string& path, struct stat& out) {
            if (state->wait(path)) {
                return ENOTCONN;
            }
            return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
        };
    }
    // For a call that is not a stat: waits when `path` is held, as a held
    // stat does; true when it waited.
    bool wait(const std::string& path) const { return state_->wait(path); }

    void hold() {
        const std::lock_guard lock(state_->mutex);
        state_->holding = true;
    }
    // Calls held so far, in all or on one path.
    int calls() const {
        const std::lock_guard lock(state_->mutex);
        int all = 0;
        for (const auto& [path, count] : state_->calls) {
            all += count;
        }
        return all;
    }
    int calls(const std::string& path) const {
        const std::lock_guard lock(state_->mutex);
        const auto found = state_->calls.find(path);
        return found == state_->calls.end() ? 0 : found->second;
    }
    // Waits (in real time, at most ten seconds) until `count` calls wait.
    bool waitForWaiting(int count) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return state_->waiting >= count; });
    }
    // Ends every wait; later calls fail at once.
    void release() {
        {
            const std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }

  private:
    struct State {
        std::vector<std::string> roots;
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, int> calls;
        int waiting = 0;
        bool holding = true;
        bool released = false;

        bool held(const std::string& path) const {
            for (const auto& root : roots) {
                if (path == root || path.rfind(root + "/", 0) == 0) {
                    return true;
                }
            }
            return false;
        }
        bool wait(const std::string& path) {
            std::unique_lock lock(mutex);
            if (!holding || !held(path)) {
                return false;
            }
            ++calls[path];
            ++waiting;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
            --waiting;
            return true;
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace marnow::test
