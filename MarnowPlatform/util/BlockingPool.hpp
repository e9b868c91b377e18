// BlockingPool: a bounded set of threads for work that may block (a Keychain
// read, a spawn, a network probe, a stat of a path on a volume that stopped
// answering), made only when work comes.
//
// post() hands work to an idle thread, or starts a new one while fewer than
// `width` threads count; beyond that the work waits in order. A thread with
// nothing to do for `idleExit` ends, so a pool that has been quiet holds no
// thread and an idle process wakes for none of them.
//
// Work that takes longer than its caller allows is let go with overdue():
// while it goes on, its thread no longer counts against the width, so the
// work queued behind it is served by another thread instead of waiting for a
// call that may never return. What bounds the threads let go is the
// caller's rule, never a count here: the volume calls make no second call
// for a path or mount that does not answer, a job whose launch or Keychain
// read has not returned gets no second one. (`maxOverdue` caps them for a
// caller that wants a cap; beyond it an overdue call keeps counting.) A
// let-go thread that comes back serves on only while the pool has room for
// it.
//
// Threads are detached and hold only the pool's shared state: destroying the
// pool refuses further work and lets idle threads end, but never waits for
// work in progress, so a read that never returns cannot hold up the owner.
// Work must not throw (what it throws is dropped).
//
// Every member is safe from any thread. Thread names are at most 15
// characters.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace marnow {

class BlockingPool {
  public:
    // Names one posted piece of work; 0 for work that was dropped.
    using Ticket = std::uint64_t;

    BlockingPool(std::string threadName, std::size_t width,
                 std::chrono::milliseconds idleExit = std::chrono::seconds(60),
                 std::size_t maxOverdue = std::numeric_limits<std::size_t>::max());
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `work` on a pool thread; dropped (ticket 0) once the pool is
    // destroyed.
    Ticket post(std::function<void()> work);
    // The work of `ticket` takes longer than it may: see the top of this
    // file. Work still queued is let go as it begins; nothing for work that
    // has ended.
    void overdue(Ticket ticket);

    // Threads alive now, busy or idle, let go or not.
    std::size_t threads() const;
    // Threads let go by overdue() whose work has not returned.
    std::size_t overdueThreads() const;
    std::size_t width() const noexcept { return width_; }

  private:
    struct State;
    static void serve(const std::shared_ptr<State>& state);
    static bool startThread(const std::shared_ptr<State>& state);

    std::size_t width_;
    std::shared_ptr<State> state_;
};

}  // namespace marnow
