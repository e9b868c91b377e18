#include "MarnowUI/sessions/JobControlClient.hpp"

#include <unistd.h>

#include <QtConcurrent/QtConcurrent>

#include "MarnowUI/sessions/Detached.hpp"

namespace marnow::ui {

LiveJobControlClient::LiveJobControlClient(std::string socketPath, double timeoutSeconds)
    : socketPath_(std::move(socketPath)), timeoutSeconds_(timeoutSeconds) {}

QFuture<CtlSendResult> LiveJobControlClient::send(const IPCRequest& request) const {
    return QtConcurrent::run(&controlThreadPool(), [request, path = socketPath_, timeout = timeoutSeconds_] {
        return CtlClient::send(request, path, timeout);
    });
}

std::string appRequestIdPrefix() {
    return "app-" + std::to_string(::getpid());
}

}  // namespace marnow::ui
