// ChildSignalSource: SIGCHLD as a readable descriptor (signalfd) on the
// daemon's io_context. Each time one or more SIGCHLD arrived, `onChildExit`
// runs on the io_context thread (several signals may come as one call); the
// daemon then waits on every child it knows.
//
// SIGCHLD must be blocked in every thread of the process before any thread
// starts (the entry point does this), or the kernel may deliver it to a
// thread that discards it instead of queueing it for the descriptor.
//
// start() answers false when the descriptor cannot be made; the daemon then
// finds exits on its ticks alone. stop() (and the destructor) closes it.
// Used on the io_context thread only.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <functional>
#include <memory>

namespace marnow {

class ChildSignalSource {
  public:
    ChildSignalSource(asio::io_context& io, std::function<void()> onChildExit);
    ~ChildSignalSource();
    ChildSignalSource(const ChildSignalSource&) = delete;
    ChildSignalSource& operator=(const ChildSignalSource&) = delete;

    bool start();
    void stop() noexcept;

  private:
    void waitForSignal();

    asio::io_context& io_;
    std::function<void()> onChildExit_;
    std::shared_ptr<asio::posix::stream_descriptor> descriptor_;
};

}  // namespace marnow
