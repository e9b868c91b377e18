#include "MarnowUI/sessions/JobControlClient.hpp"

#include <unistd.h>

#include <QtConcurrent/QtConcurrent>

#include "MarnowUI/sessions/Detached.hpp"

namespace marnow::ui {

LiveJobControlClient::LiveJobControlClient(std::string socketPath, double timeoutSeconds)
    : socketPath_(std::move(socketPath)), timeoutSeconds_(timeoutSeconds) {}

QFuture<CtlSendResult> LiveJobControlClient::send(const IPCRequest& request) const {
    return QtConcurrent::run(&controlThreadPool(), [request, path = socketPath_, timeout = timeoutSeconds_] {
        CtlSendResult result = CtlClient::send(request, path, timeout);
        // A connect that failed says that no scheduler runs only when
        // nobody holds the socket: one that does may be running jobs while
        // this process could not reach it (a path too long for a connect,
        // no descriptor left), and the app must not act as if none ran.
        if (auto* failure = std::get_if<CtlTransportError>(&result);
            failure != nullptr && failure->kind == CtlTransportError::Kind::unreachable &&
            !failure->connected && !CtlClient::nobodyOwnsSocket(path)) {
            failure->text += ", and something still holds that socket";
            failure->connected = true;
        }
        return result;
    });
}

std::string appRequestIdPrefix() {
    return "app-" + std::to_string(::getpid());
}

}  // namespace marnow::ui
