// One response of the control protocol: the daemon writes it, the control
// tool and the app read it.
//
// On the wire a response is one JSON object on one line, keys sorted:
//   {"id":"ctl-4242","ok":true,"result":{...},"v":1}
//   {"error":{"code":"busy","message":"too many connections"},"id":null,"ok":false,"v":1}
// `ok` is true exactly when the response carries no error.
//
// Plain values; safe to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/IPCErrorCode.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow {

struct IPCResponse {
    std::optional<std::string> id;    // the request's id; absent when it cannot be named
    std::optional<JSONValue> result;  // present on every success (JSON null included)
    std::optional<IPCError> error;    // present on every failure

    bool ok() const noexcept { return !error.has_value(); }

    // A success for the request `id` carrying `result`.
    static IPCResponse success(std::string id, JSONValue result);
    // A failure carrying `error`, for the request `id` when there is one.
    static IPCResponse failure(std::optional<std::string> id, IPCError error);

    // The response object without its line feed: v 1, ok, id (a string or
    // null), result when present, error as {code, message} when present. A
    // response that cannot be written (a result holding a non-finite number)
    // gives exactly {"ok":false,"v":1}.
    std::string encoded() const;

    // The client side: reads one response line (without its line feed).
    // Nothing when the line is not a JSON object whose v is the integer 1 and
    // whose ok is a boolean; when ok is true and there is no result; or when ok
    // is false and error is not an object whose code and message are strings.
    // An id that is not a string is left absent; a code word that names no
    // IPCErrorCode becomes internal; keys of the other branch are ignored.
    static std::optional<IPCResponse> decode(std::string_view line);

    friend bool operator==(const IPCResponse&, const IPCResponse&) = default;
};

// What IPCResponse::encoded gives for a response it cannot write.
inline constexpr std::string_view kUnencodableResponse = R"({"ok":false,"v":1})";

}  // namespace marnow
