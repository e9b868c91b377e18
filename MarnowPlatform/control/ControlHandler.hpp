// The seam between the control server and whatever answers its requests.
//
// The server calls ControlHandler::handle on its io_context's thread for
// every request that passed its limits, then waits (at most its handler
// time-out) for the answer to arrive through the ControlReply it passed. The
// handler must return promptly and answer from wherever the work runs: it
// must not block the server's thread, which serves every connection. The
// daemon, whose io_context is the server's, answers like this:
//
//     void Daemon::handle(IPCRequest request, ControlReply reply) {
//         asio::co_spawn(io_,
//             [this, request = std::move(request), reply]() -> asio::awaitable<void> {
//                 reply.send(co_await answer(request));
//             },
//             asio::detached);
//     }
//
// A handler may throw an IPCError from handle() instead of sending it; the
// server answers with it.
//
// A request keeps one of the server's in-flight places from the call until the
// answer is sent or the server stops waiting for it (its handler time-out
// passed): a request whose work outlives the wait no longer holds a place that
// others need. A reply whose every copy is dropped without an answer (the
// io_context was torn down, a task was cancelled) is answered `internal`
// "internal error" and frees its place. A handler that throws anything else from
// handle() is answered the same way; both are logged as
// "control.handler.failed".
//
// ControlReply is a cheap copyable handle; send() and cancelled() are safe
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MarnowPlatform/control/ControlClock.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "core/ipc/IPCRequest.hpp"
#include "core/ipc/IPCResponse.hpp"

namespace marnow {

// Where one request's answer is delivered; shared by the waiting connection
// and the reply handles. Internal to the server and ControlReply.
class ControlReplyBox {
  public:
    // `onFinished` runs once, when the answer arrives (it gives back the
    // in-flight place); `onAbandoned` runs when every reply handle was dropped
    // without an answer.
    ControlReplyBox(std::string requestId, std::function<void()> onFinished,
                    std::function<void()> onAbandoned);

    // Stores the answer, runs onFinished, then the waiter's `onAnswer`; true
    // for the first delivery, false (and nothing done) for any later one.
    bool deliver(IPCResponse response) EXCLUDES(mutex_);
    // Delivers `internal` "internal error" unless an answer came already.
    void abandon() noexcept EXCLUDES(mutex_);

    // `onAnswer` runs once the answer is there: at once when it came already,
    // else on the delivering thread.
    void whenAnswered(std::function<void()> onAnswer) EXCLUDES(mutex_);
    // Forgets the waiter's `onAnswer`.
    void stopWaiting() EXCLUDES(mutex_);
    // The answer, once delivered.
    std::optional<IPCResponse> answer() const EXCLUDES(mutex_);
    // The server stopped waiting (its time-out passed).
    void cancel() EXCLUDES(mutex_);
    bool cancelled() const EXCLUDES(mutex_);

  private:
    const std::string requestId_;
    std::function<void()> onFinished_;
    std::function<void()> onAbandoned_;
    mutable Mutex mutex_;
    bool delivered_ GUARDED_BY(mutex_) = false;
    bool finished_ GUARDED_BY(mutex_) = false;
    bool cancelled_ GUARDED_BY(mutex_) = false;
    std::optional<IPCResponse> response_ GUARDED_BY(mutex_);
    std::function<void()> onAnswer_ GUARDED_BY(mutex_);
};

// The handle through which a handler answers one request.
class ControlReply {
  public:
    explicit ControlReply(std::shared_ptr<ControlReplyBox> box);

    // Delivers the answer; the first call counts and later ones are ignored.
    void send(IPCResponse response) const;
    // True once the server stopped waiting for this answer; the handler may
    // skip work that only served the answer. Sending is still right: it gives
    // back the in-flight place.
    bool cancelled() const;

  private:
    // Abandons the box when the last copy of the reply goes away.
    struct Token {
        explicit Token(std::shared_ptr<ControlReplyBox> b) : box(std::move(b)) {}
        ~Token() { box->abandon(); }
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        std::shared_ptr<ControlReplyBox> box;
    };
    std::shared_ptr<Token> token_;
};

class ControlHandler {
  public:
    virtual ~ControlHandler() = default;
    // Starts answering `request`; see the contract at the top of this file.
    virtual void handle(IPCRequest request, ControlReply reply) = 0;
};

// A handler made of a function with the signature of handle().
std::shared_ptr<ControlHandler> makeControlHandler(std::function<void(IPCRequest, ControlReply)> handle);

}  // namespace marnow
