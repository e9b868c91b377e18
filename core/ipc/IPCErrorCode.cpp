#include "core/ipc/IPCErrorCode.hpp"

namespace marnow {

std::string_view ipcErrorCodeWord(IPCErrorCode code) noexcept {
    switch (code) {
        case IPCErrorCode::badRequest:
            return "badRequest";
        case IPCErrorCode::tooLarge:
            return "tooLarge";
        case IPCErrorCode::forbidden:
            return "forbidden";
        case IPCErrorCode::rateLimited:
            return "rateLimited";
        case IPCErrorCode::busy:
            return "busy";
        case IPCErrorCode::timeout:
            return "timeout";
        case IPCErrorCode::unknownLabel:
            return "unknownLabel";
        case IPCErrorCode::invalidState:
            return "invalidState";
        case IPCErrorCode::unsupported:
            return "unsupported";
        case IPCErrorCode::nativeLoaded:
            return "nativeLoaded";
        case IPCErrorCode::launchdUnobserved:
            return "launchdUnobserved";
        case IPCErrorCode::internal:
            return "internal";
    }
    return "internal";
}

std::optional<IPCErrorCode> ipcErrorCodeFromWord(std::string_view word) noexcept {
    for (const IPCErrorCode code : kAllIPCErrorCodes) {
        if (ipcErrorCodeWord(code) == word) {
            return code;
        }
    }
    return std::nullopt;
}

JSONValue IPCError::json() const {
    return JSONValue::object(
        {{"code", JSONValue(ipcErrorCodeWord(code_))}, {"message", JSONValue(message_)}});
}

}  // namespace marnow
