// An executor for watcher tests: an io_context running on a thread of its
// own, and the clock the watchers' timers count on (virtual time when the
// test passes a ManualDaemonClock, real time otherwise). The watchers' file
// calls are counted, so a test can wait until none is on its way before it
// moves virtual time, and the handlers it runs are counted, so a test can
// tell what woke it. Declare it before the watchers it serves, so they end
// first.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "MarnowPlatform/watch/WatchExecutor.hpp"

namespace marnow::test {

class TestExecutor {
  public:
    explicit TestExecutor(std::shared_ptr<DaemonClock> clock = std::make_shared<SystemDaemonClock>())
        : clock_(std::move(clock)), guard_(asio::make_work_guard(io_)), thread_([this] {
              while (io_.run_one() > 0) {
                  ++handlers_;
              }
          }) {}
    ~TestExecutor() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    TestExecutor(const TestExecutor&) = delete;
    TestExecutor& operator=(const TestExecutor&) = delete;

    WatchExecutor executor() {
        WatchExecutor executor;
        executor.io = &io_;
        executor.clock = clock_;
        executor.pending = pending_;
        return executor;
    }
    asio::io_context& io() { return io_; }
    // Waits (at most ten seconds) until at most `hanging` file calls are on
    // their way back (those that never return).
    bool idle(int hanging = 0) const {
        for (int i = 0; i < 10000 && pending_->load() > hanging; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pending_->load() <= hanging;
    }

    // The handlers run so far, once the executor has settled: no handler
    // ran between two looks and no file call is on its way back (this
    // count's own handlers are not counted).
    std::size_t handlersRun() {
        for (;;) {
            idle();
            const std::size_t first = handlersBefore();
            idle();
            if (handlersBefore() == first) {
                return first;
            }
        }
    }

  private:
    // The handlers run before one posted now (not counting these).
    std::size_t handlersBefore() {
        std::promise<std::size_t> counted;
        asio::post(io_, [this, &counted] {
            counted.set_value(handlers_.load() - counts_);
            ++counts_;
        });
        return counted.get_future().get();
    }

    std::shared_ptr<DaemonClock> clock_;
    std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);
    std::atomic<std::size_t> handlers_{0};
    std::size_t counts_ = 0;  // the io_context's thread's alone
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace marnow::test
