// ExecutorThread: runs a daemon's executor on a thread of its own while a
// test talks to the daemon from outside (over its socket, or as the app).
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

namespace marnow::test {

// Runs the daemon's executor on a thread of its own for as long as it lives;
// stopped and joined when it goes.
class ExecutorThread {
  public:
    explicit ExecutorThread(asio::io_context& io) : io_(io), guard_(asio::make_work_guard(io)) {
        io_.restart();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ExecutorThread() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    ExecutorThread(const ExecutorThread&) = delete;
    ExecutorThread& operator=(const ExecutorThread&) = delete;

  private:
    asio::io_context& io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace marnow::test
