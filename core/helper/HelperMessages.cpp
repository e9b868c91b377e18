#include "core/helper/HelperMessages.hpp"

namespace marnow {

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

}  // namespace marnow
