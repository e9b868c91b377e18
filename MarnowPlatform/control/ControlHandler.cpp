#include "MarnowPlatform/control/ControlHandler.hpp"

#include <algorithm>
#include <chrono>

namespace marnow {

ControlReplyBox::ControlReplyBox(std::string requestId, std::function<void()> onFinished,
                                 std::function<void()> onAbandoned)
    : requestId_(std::move(requestId)),
      onFinished_(std::move(onFinished)),
      onAbandoned_(std::move(onAbandoned)) {}

bool ControlReplyBox::deliver(IPCResponse response) {
    {
        const MutexLock lock(mutex_);
        if (delivered_) {
            return false;
        }
        delivered_ = true;
        response_ = std::move(response);
    }
    // The box's lock is not held while the owner's lock is taken.
    if (onFinished_) {
        onFinished_();
    }
    std::function<void()> onAnswer;
    {
        const MutexLock lock(mutex_);
        finished_ = true;
        onAnswer = std::exchange(onAnswer_, nullptr);
    }
    if (onAnswer) {
        onAnswer();
    }
    return true;
}

void ControlReplyBox::abandon() noexcept {
    try {
        if (deliver(IPCResponse::failure(requestId_, IPCError(IPCErrorCode::internal, "internal error"))) &&
            onAbandoned_) {
            onAbandoned_();
        }
    } catch (...) {
        // Out of memory while building the fallback answer: the connection's
        // own time-out still answers the client.
    }
}

void ControlReplyBox::whenAnswered(std::function<void()> onAnswer) {
    {
        const MutexLock lock(mutex_);
        if (!finished_) {
            onAnswer_ = std::move(onAnswer);
            return;
        }
    }
    onAnswer();
}

void ControlReplyBox::stopWaiting() {
    const MutexLock lock(mutex_);
    onAnswer_ = nullptr;
}

std::optional<IPCResponse> ControlReplyBox::answer() const {
    const MutexLock lock(mutex_);
    return finished_ ? response_ : std::nullopt;
}

void ControlReplyBox::cancel() {
    const MutexLock lock(mutex_);
    cancelled_ = true;
    onAnswer_ = nullptr;
}

bool ControlReplyBox::cancelled() const {
    const MutexLock lock(mutex_);
    return cancelled_;
}

ControlReply::ControlReply(std::shared_ptr<ControlReplyBox> box)
    : token_(std::make_shared<Token>(std::move(box))) {}

void ControlReply::send(IPCResponse response) const {
    token_->box->deliver(std::move(response));
}

bool ControlReply::cancelled() const {
    return token_->box->cancelled();
}

namespace {

class FunctionControlHandler final : public ControlHandler {
  public:
    explicit FunctionControlHandler(std::function<void(IPCRequest, ControlReply)> handle)
        : handle_(std::move(handle)) {}
    void handle(IPCRequest request, ControlReply reply) override {
        handle_(std::move(request), std::move(reply));
    }

  private:
    std::function<void(IPCRequest, ControlReply)> handle_;
};

}  // namespace

std::shared_ptr<ControlHandler> makeControlHandler(std::function<void(IPCRequest, ControlReply)> handle) {
    return std::make_shared<FunctionControlHandler>(std::move(handle));
}

}  // namespace marnow
