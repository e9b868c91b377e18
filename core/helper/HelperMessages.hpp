// The messages exchanged with the privileged helper, as values: a request,
// a response (a result or an error with its code) and the transport error of
// a client that got no usable response.
//
// Only the fields the daemon and the control tool use so far are here (id,
// verb, label); the approval fields (spec, authorization, digest, nonce) and
// the wire codec join with the helper's approval flow.
//
// Plain values; thread-safe as any value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/JSONValue.hpp"

namespace marnow {

enum class HelperVerb { ping, list, run, stop, begin, approve, revoke };
std::string_view rawValue(HelperVerb verb) noexcept;

enum class HelperErrorCode {
    badRequest,
    tooLarge,
    forbidden,
    refused,
    invalidState,
    spawnFailed,
    unsafePermissions,
    internal
};
std::string_view rawValue(HelperErrorCode code) noexcept;

struct HelperError {
    HelperErrorCode code = HelperErrorCode::internal;
    std::string message;

    friend bool operator==(const HelperError&, const HelperError&) = default;
};

struct HelperRequest {
    std::string id;
    HelperVerb verb = HelperVerb::ping;
    std::optional<std::string> label;

    friend bool operator==(const HelperRequest&, const HelperRequest&) = default;
};

struct HelperResponse {
    std::optional<std::string> id;
    std::optional<JSONValue> result;
    std::optional<HelperError> error;

    static HelperResponse success(std::string id, JSONValue result) {
        return HelperResponse{std::move(id), std::move(result), std::nullopt};
    }
    static HelperResponse failure(std::optional<std::string> id, HelperError error) {
        return HelperResponse{std::move(id), std::nullopt, std::move(error)};
    }

    friend bool operator==(const HelperResponse&, const HelperResponse&) = default;
};

// Why a client got no usable response: no answer at all (unreachable), or
// an answer that is not a response line (protocolViolation).
struct HelperTransportError {
    enum class Kind { unreachable, protocolViolation };
    Kind kind = Kind::unreachable;
    std::string text;

    static HelperTransportError unreachable(std::string text) { return {Kind::unreachable, std::move(text)}; }
    static HelperTransportError protocolViolation(std::string text) {
        return {Kind::protocolViolation, std::move(text)};
    }
    // The text, as logged.
    const std::string& description() const noexcept { return text; }

    friend bool operator==(const HelperTransportError&, const HelperTransportError&) = default;
};

// One exchange's outcome: a response (which may carry the helper's error) or
// a transport error.
struct HelperExchangeResult {
    std::variant<HelperResponse, HelperTransportError> value;

    const HelperResponse* response() const noexcept { return std::get_if<HelperResponse>(&value); }
    const HelperTransportError* transportError() const noexcept {
        return std::get_if<HelperTransportError>(&value);
    }

    friend bool operator==(const HelperExchangeResult&, const HelperExchangeResult&) = default;
};

}  // namespace marnow
