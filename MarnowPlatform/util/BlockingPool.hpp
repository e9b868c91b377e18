// BlockingPool: a bounded set of threads for work that may block (a Keychain
// read, a spawn, a network probe), made only when work comes.
//
// post() hands work to an idle thread, or starts a new one while fewer than
// `width` run; beyond that the work waits in order. A thread with nothing to
// do for `idleExit` ends, so a pool that has been quiet holds no thread and
// an idle process wakes for none of them.
//
// Threads are detached and hold only the pool's shared state: destroying the
// pool refuses further work and lets idle threads end, but never waits for
// work in progress, so a read that never returns cannot hold up the owner.
// Work must not throw (what it throws is dropped).
//
// post() is safe from any thread. Thread names are at most 15 characters.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace marnow {

class BlockingPool {
  public:
    BlockingPool(std::string threadName, std::size_t width,
                 std::chrono::milliseconds idleExit = std::chrono::seconds(60));
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `work` on a pool thread; dropped once the pool is destroyed.
    void post(std::function<void()> work);

    // Threads alive now, busy or idle.
    std::size_t threads() const;
    std::size_t width() const noexcept { return width_; }

  private:
    struct State;
    static void serve(const std::shared_ptr<State>& state);

    std::size_t width_;
    std::shared_ptr<State> state_;
};

}  // namespace marnow
