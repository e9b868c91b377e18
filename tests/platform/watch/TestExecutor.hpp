// An executor for watcher tests: an io_context running on a thread of its
// own, and the clock the watchers' timers count on (virtual time when the
// test passes a ManualDaemonClock, real time otherwise). Declare it before
// the watchers it serves, so they end first.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <thread>

#include "MarnowPlatform/watch/WatchExecutor.hpp"

namespace marnow::test {

class TestExecutor {
  public:
    explicit TestExecutor(std::shared_ptr<DaemonClock> clock = std::make_shared<SystemDaemonClock>())
        : clock_(std::move(clock)), guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~TestExecutor() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    TestExecutor(const TestExecutor&) = delete;
    TestExecutor& operator=(const TestExecutor&) = delete;

    WatchExecutor executor() { return WatchExecutor{&io_, clock_}; }
    asio::io_context& io() { return io_; }

  private:
    std::shared_ptr<DaemonClock> clock_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace marnow::test
