// DeadVolume: a volume that stopped answering, for daemon tests. Every call
// the daemon makes through its file-system seams about a path at or below
// the volume's root waits, on the pool thread that made it, until the test
// revives the volume (counted as parked meanwhile, so the harness's settle()
// does not wait for it); then the call fails, as it does once a gone
// server's mount is ended. Paths elsewhere are answered by the real file
// system.
//
// Declare it after the harness: it revives the volume, and waits until no
// call waits any more, before the harness goes.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "tests/platform/daemon/DaemonHarness.hpp"

namespace marnow::test {

class DeadVolume {
  public:
    explicit DeadVolume(DaemonHarness& h, std::string root = "/dead") : h_(h), root_(std::move(root)) {
        h_.deps().statPath = [this](const std::string& path, struct stat& out) {
            if (holds(path)) {
                hang();
                return ENOTCONN;
            }
            return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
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
        h_.parkWhile([this] { return !revived_->load(); });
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

  private:
    DaemonHarness& h_;
    const std::string root_;
    std::shared_ptr<std::atomic<bool>> revived_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> hanging_{0};
};

}  // namespace marnow::test
