// The error codes of the control protocol and the error value that carries
// one with a message for people.
//
// The order of the codes is part of the protocol: the control tool exits with
// 10 plus the position of the code it received, so a new code may only ever
// be added at the end. On the wire each code is its word ("badRequest" ...).
//
// Plain values; safe to use from any thread.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/JSONValue.hpp"

namespace marnow {

enum class IPCErrorCode {
    badRequest,
    tooLarge,
    forbidden,
    rateLimited,
    busy,
    timeout,
    unknownLabel,
    invalidState,
    unsupported,
    nativeLoaded,
    launchdUnobserved,
    internal,
};

// Every code, in protocol order.
inline constexpr std::array<IPCErrorCode, 12> kAllIPCErrorCodes = {
    IPCErrorCode::badRequest,
    IPCErrorCode::tooLarge,
    IPCErrorCode::forbidden,
    IPCErrorCode::rateLimited,
    IPCErrorCode::busy,
    IPCErrorCode::timeout,
    IPCErrorCode::unknownLabel,
    IPCErrorCode::invalidState,
    IPCErrorCode::unsupported,
    IPCErrorCode::nativeLoaded,
    IPCErrorCode::launchdUnobserved,
    IPCErrorCode::internal,
};

// The code's wire word, e.g. "rateLimited".
std::string_view ipcErrorCodeWord(IPCErrorCode code) noexcept;

// The code named by a wire word; nothing for any other text.
std::optional<IPCErrorCode> ipcErrorCodeFromWord(std::string_view word) noexcept;

// The code's position in protocol order (badRequest 0 ... internal 11).
constexpr int ipcErrorCodePosition(IPCErrorCode code) noexcept {
    return static_cast<int>(code);
}

// A coded refusal of the control protocol. It can be thrown (the daemon's verbs
// throw it to answer with that code and message) and is JSON-coded as exactly
// {"code": <word>, "message": <text>}.
class IPCError : public std::exception {
  public:
    IPCError(IPCErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

    IPCErrorCode code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // {"code": <word>, "message": <text>}
    JSONValue json() const;

    friend bool operator==(const IPCError& a, const IPCError& b) noexcept {
        return a.code_ == b.code_ && a.message_ == b.message_;
    }

  private:
    IPCErrorCode code_;
    std::string message_;
};

}  // namespace marnow
