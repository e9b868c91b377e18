/*
 * Asks the daemon for its health and reduces the answer to one of three access states. The request
 * carries no per-call state, and the continuation captures nothing, so the mapping does not need
 * the source to exist any longer.
 */
#include "MarnowUI/sessions/FullDiskAccessSource.hpp"

namespace marnow::ui {

HealthFullDiskAccessSource::HealthFullDiskAccessSource(std::shared_ptr<const JobControlClient> client)
    : client_(std::move(client)) {}

QFuture<FullDiskAccessStatus> HealthFullDiskAccessSource::currentStatus() const {
    IPCRequest request;
    request.id = requestId();
    request.verb = IPCVerb::health;
    request.kill = false;
    request.force = false;
    request.stream = IPCLogStream::stdOut;
    request.lines = 50;
    return client_->send(request).then([](const CtlSendResult& answer) { return statusOf(answer); });
}

FullDiskAccessStatus HealthFullDiskAccessSource::statusOf(const CtlSendResult& answer) noexcept {
    const auto* response = std::get_if<IPCResponse>(&answer);
    // The order matters: get_if gives null when the exchange produced no response, and result must
    // be known to be present before it is dereferenced below.
    if (response == nullptr || response->error || !response->result) {
        return FullDiskAccessStatus::unknown;
    }
    const JSONValue::Object* object = response->result->ifObject();
    if (object == nullptr || object->empty()) {
        return FullDiskAccessStatus::unknown;
    }
    const JSONValue* word = response->result->find("fullDiskAccess");
    if (word == nullptr || !word->isString()) {
        return FullDiskAccessStatus::unknown;
    }
    // The comparison is exact, so "Granted" falls through to unknown just as an unfamiliar word
    // does.
    if (word->asString() == "granted") {
        return FullDiskAccessStatus::granted;
    }
    if (word->asString() == "missing") {
        return FullDiskAccessStatus::missing;
    }
    return FullDiskAccessStatus::unknown;
}

std::string HealthFullDiskAccessSource::requestId() {
    return appRequestIdPrefix() + "-h";
}

}  // namespace marnow::ui
