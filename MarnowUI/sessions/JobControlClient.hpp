// JobControlClient: the app's only road to the daemon. One control request
// in; its future gets either the daemon's response (which may carry the
// daemon's error, such as rateLimited: a success at this level, judged by
// the caller) or a CtlTransportError. Nothing is thrown, retried or logged.
//
// LiveJobControlClient runs the control tool's blocking exchange
// (CtlClient::send) on the app's control pool (TaskRunner::control(),
// apart from the file work) with an 8-second time-out, so
// the caller is never blocked: a missing socket fails at once, a daemon that
// never answers fails after the time-out ("no answer within 8 s"), and the
// time-out also bounds the connect to a listener whose backlog is full. A
// transport error is `connected` (someone is there, who did not answer)
// unless nobody holds the socket (CtlClient::nobodyOwnsSocket): a connect
// that failed while a listener holds the socket gets ", and something still
// holds that socket" after its reason, so that no caller takes it for a
// scheduler that does not run.
// Concurrent sends run in parallel, each on its own connection; an exchange
// whose future nobody awaits any more still runs to its answer or deadline.
//
// Implementations are immutable values, shared between sessions and callable
// from any thread.
#pragma once

#include <QFuture>
#include <string>

#include "cli/CtlClient.hpp"
#include "core/ipc/IPCRequest.hpp"

namespace marnow::ui {

class JobControlClient {
  public:
    virtual ~JobControlClient() = default;
    virtual QFuture<CtlSendResult> send(const IPCRequest& request) const = 0;
};

class LiveJobControlClient final : public JobControlClient {
  public:
    static constexpr double defaultTimeoutSeconds = 8.0;

    // `socketPath`: run/control.sock in the support directory. Nothing is
    // checked or opened here. Tests pass a shorter time-out.
    explicit LiveJobControlClient(std::string socketPath, double timeoutSeconds = defaultTimeoutSeconds);

    const std::string& socketPath() const noexcept { return socketPath_; }
    QFuture<CtlSendResult> send(const IPCRequest& request) const override;

  private:
    std::string socketPath_;
    double timeoutSeconds_;
};

// "app-" followed by this process's id in decimal: the start of every
// control request id the app sends.
std::string appRequestIdPrefix();

}  // namespace marnow::ui
