#include "core/helper/HelperMessages.hpp"

#include "core/json/JSON.hpp"

namespace marnow {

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
    std::string out;
    switch (kind) {
        case Kind::unreachable:
            out = "unreachable(";
            break;
        case Kind::protocolViolation:
            out = "protocolViolation(";
            break;
        case Kind::timedOut:
            out = "timedOut(";
            break;
    }
    json::appendQuoted(out, text);
    out += ')';
    return out;
}

}  // namespace marnow
