#include "core/helper/HelperMessages.hpp"

#include "core/json/JSON.hpp"

namespace marnow {

std::string_view rawValue(HelperRole role) noexcept {
    switch (role) {
        case HelperRole::agent:
            return "agent";
        case HelperRole::app:
            return "app";
        case HelperRole::ctl:
            return "ctl";
    }
    return "ctl";
}

std::optional<HelperRole> helperRoleFromRawValue(std::string_view raw) noexcept {
    for (const HelperRole role : {HelperRole::agent, HelperRole::app, HelperRole::ctl}) {
        if (rawValue(role) == raw) {
            return role;
        }
    }
    return std::nullopt;
}

std::string_view rawValue(HelperVerb verb) noexcept {
    switch (verb) {
        case HelperVerb::ping:
            return "ping";
        case HelperVerb::list:
            return "list";
        case HelperVerb::run:
            return "run";
        case HelperVerb::stop:
            return "stop";
        case HelperVerb::begin:
            return "begin";
        case HelperVerb::approve:
            return "approve";
        case HelperVerb::revoke:
            return "revoke";
    }
    return "ping";
}

std::string_view rawValue(HelperErrorCode code) noexcept {
    switch (code) {
        case HelperErrorCode::badRequest:
            return "badRequest";
        case HelperErrorCode::tooLarge:
            return "tooLarge";
        case HelperErrorCode::forbidden:
            return "forbidden";
        case HelperErrorCode::refused:
            return "refused";
        case HelperErrorCode::invalidState:
            return "invalidState";
        case HelperErrorCode::spawnFailed:
            return "spawnFailed";
        case HelperErrorCode::unsafePermissions:
            return "unsafePermissions";
        case HelperErrorCode::internal:
            return "internal";
    }
    return "internal";
}

std::optional<HelperVerb> helperVerbFromRawValue(std::string_view raw) noexcept {
    for (const HelperVerb verb : kAllHelperVerbs) {
        if (rawValue(verb) == raw) {
            return verb;
        }
    }
    return std::nullopt;
}

std::optional<HelperErrorCode> helperErrorCodeFromRawValue(std::string_view raw) noexcept {
    for (const HelperErrorCode code : kAllHelperErrorCodes) {
        if (rawValue(code) == raw) {
            return code;
        }
    }
    return std::nullopt;
}

HelperRoleSet allowedRoles(HelperVerb verb) noexcept {
    switch (verb) {
        case HelperVerb::ping:
        case HelperVerb::list:
            return {true, true, true};
        case HelperVerb::run:
        case HelperVerb::stop:
            return {true, false, false};
        case HelperVerb::begin:
        case HelperVerb::approve:
        case HelperVerb::revoke:
            return {false, true, false};
    }
    return {};
}

std::string HelperTransportError::description() const {
    std::string out = kind == Kind::unreachable ? "unreachable(" : "protocolViolation(";
    json::appendQuoted(out, text);
    out += ')';
    return out;
}

}  // namespace marnow
