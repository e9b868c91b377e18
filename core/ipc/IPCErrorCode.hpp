// The error codes of the control protocol and the error value that carries
// one with a message for people.
//
// The order of the codes is part of the protocol: the control tool exits with
// 10 plus the position of the code it received, so a new code may only ever
// be added at the end. On the wire each code is its raw value ("badRequest" ...).
//
// Plain values; safe to use from any thread.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/JSONValue.hpp"
#include "core/text/RawValue.hpp"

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

template <>
struct RawValues<IPCErrorCode> {
    static constexpr std::string_view typeName = "IPCErrorCode";
    static constexpr std::array<std::pair<IPCErrorCode, std::string_view>, 12> cases = {{
        {IPCErrorCode::badRequest, "badRequest"},
        {IPCErrorCode::tooLarge, "tooLarge"},
        {IPCErrorCode::forbidden, "forbidden"},
        {IPCErrorCode::rateLimited, "rateLimited"},
        {IPCErrorCode::busy, "busy"},
        {IPCErrorCode::timeout, "timeout"},
        {IPCErrorCode::unknownLabel, "unknownLabel"},
        {IPCErrorCode::invalidState, "invalidState"},
        {IPCErrorCode::unsupported, "unsupported"},
        {IPCErrorCode::nativeLoaded, "nativeLoaded"},
        {IPCErrorCode::launchdUnobserved, "launchdUnobserved"},
        {IPCErrorCode::internal, "internal"},
    }};
};

// Every code, in protocol order.
inline constexpr auto kAllIPCErrorCodes = allCases<IPCErrorCode>();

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
