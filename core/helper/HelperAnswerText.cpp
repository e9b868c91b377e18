#include "core/helper/HelperAnswerText.hpp"

namespace marnow {
namespace {

constexpr std::string_view kReadme = "(README: Root jobs)";

bool helperNotRunning(const HelperTransportError& error) noexcept {
    return error.kind == HelperTransportError::Kind::unreachable &&
           error.listener != HelperTransportError::Listener::unknown;
}

std::string unreached(const HelperTransportError& error, const HelperAnswerFacts& facts) {
    switch (error.kind) {
        case HelperTransportError::Kind::timedOut:
            // The helper is there but busy: saying it is not installed or not
            // running would send the owner to install or start what runs.
            return "the privileged helper did not answer in time (" + error.text + ")";
        case HelperTransportError::Kind::protocolViolation:
            return "the helper at " + facts.socketPath + " gave an answer that could not be read (" +
                   error.text + ")";
        case HelperTransportError::Kind::unreachable:
            break;
    }
    if (error.listener == HelperTransportError::Listener::noSocket && facts.helperInstalled == false) {
        return "root jobs need the privileged helper, which is not installed: install it with "
               "scripts/install-local.sh --root-owned " +
               std::string(kReadme);
    }
    const std::string head = "the helper does not answer at " + facts.socketPath + " (" + error.text + "); ";
    if (helperNotRunning(error)) {
        return head + "start it " + std::string(kReadme);
    }
    return head + "its log says why " + std::string(kReadme);
}

}  // namespace

bool HelperAnswerText::refusesThePeer(const HelperResponse& response) noexcept {
    return response.error && response.error->code == HelperErrorCode::forbidden &&
           response.error->message == kHelperPeerRefusal;
}

HelperAnswerText::Needed HelperAnswerText::needed(const HelperExchangeResult& answer) noexcept {
    Needed needs;
    if (const auto* failure = answer.transportError()) {
        needs.helperInstalled = failure->kind == HelperTransportError::Kind::unreachable &&
                                failure->listener == HelperTransportError::Listener::noSocket;
    } else if (const auto* response = answer.response()) {
        needs.daemonReplaced = refusesThePeer(*response);
    }
    return needs;
}

std::optional<std::string> HelperAnswerText::problem(const HelperExchangeResult& answer,
                                                     const HelperAnswerFacts& facts) {
    if (const auto* failure = answer.transportError()) {
        return unreached(*failure, facts);
    }
    const HelperResponse& response = *answer.response();
    if (!response.error) {
        return std::nullopt;
    }
    if (refusesThePeer(response)) {
        if (facts.daemonReplaced == true) {
            return "the helper refused this marnowd: its program was replaced on disk (a reinstall); restart "
                   "marnowd";
        }
        return "the helper refused this marnowd (" + std::string(kHelperPeerRefusal) +
               "): it serves only the installed marnowd of the user at the console";
    }
    if (!response.id && response.error->code == HelperErrorCode::forbidden) {
        // Refused before the request was read (too many requests, for one).
        return "the helper refused this marnowd (" + response.error->message + ")";
    }
    return response.error->message;
}

std::string HelperAnswerText::noClient() {
    return "this marnowd does not use the privileged helper (a daemon started with --support-dir runs no "
           "root "
           "jobs)";
}

}  // namespace marnow
