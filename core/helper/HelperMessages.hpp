// The messages exchanged with the privileged helper, as values: the verbs and
// roles, a request, a response (a result or an error with its code), and the
// transport error of a client that got no usable response. The wire form of
// requests and responses is HelperCodec's (HelperCodec.hpp).
//
// Enumerations have raw values equal to their case names; reading a raw
// value is an exact, case-sensitive match.
//
// Plain values; thread-safe as any value.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/helper/RootJobSpec.hpp"
#include "core/json/JSONValue.hpp"
#include "core/text/RawValue.hpp"

namespace marnow {

// Who talks to the helper: the per-user daemon (agent), the desktop app, or
// the control tool (ctl).
enum class HelperRole { agent, app, ctl };
template <>
struct RawValues<HelperRole> {
    static constexpr std::string_view typeName = "HelperRole";
    static constexpr std::array<std::pair<HelperRole, std::string_view>, 3> cases = {{
        {HelperRole::agent, "agent"},
        {HelperRole::app, "app"},
        {HelperRole::ctl, "ctl"},
    }};
};

enum class HelperVerb { ping, list, run, stop, begin, approve, revoke };
template <>
struct RawValues<HelperVerb> {
    static constexpr std::string_view typeName = "HelperVerb";
    static constexpr std::array<std::pair<HelperVerb, std::string_view>, 7> cases = {{
        {HelperVerb::ping, "ping"},
        {HelperVerb::list, "list"},
        {HelperVerb::run, "run"},
        {HelperVerb::stop, "stop"},
        {HelperVerb::begin, "begin"},
        {HelperVerb::approve, "approve"},
        {HelperVerb::revoke, "revoke"},
    }};
};
inline constexpr auto kAllHelperVerbs = allCases<HelperVerb>();

// The roles that may send a verb: ping and list anyone; run and stop the
// daemon; begin, approve and revoke the app.
struct HelperRoleSet {
    bool agent = false;
    bool app = false;
    bool ctl = false;

    bool contains(HelperRole role) const noexcept {
        return role == HelperRole::agent ? agent : role == HelperRole::app ? app : ctl;
    }
    friend bool operator==(const HelperRoleSet&, const HelperRoleSet&) = default;
};
HelperRoleSet allowedRoles(HelperVerb verb) noexcept;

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
template <>
struct RawValues<HelperErrorCode> {
    static constexpr std::string_view typeName = "HelperErrorCode";
    static constexpr std::array<std::pair<HelperErrorCode, std::string_view>, 8> cases = {{
        {HelperErrorCode::badRequest, "badRequest"},
        {HelperErrorCode::tooLarge, "tooLarge"},
        {HelperErrorCode::forbidden, "forbidden"},
        {HelperErrorCode::refused, "refused"},
        {HelperErrorCode::invalidState, "invalidState"},
        {HelperErrorCode::spawnFailed, "spawnFailed"},
        {HelperErrorCode::unsafePermissions, "unsafePermissions"},
        {HelperErrorCode::internal, "internal"},
    }};
};
inline constexpr auto kAllHelperErrorCodes = allCases<HelperErrorCode>();

// An error of the protocol: what the helper refuses with, and what the codec
// reports for a line it cannot read.
struct HelperError : std::exception {
    HelperErrorCode code = HelperErrorCode::internal;
    std::string message;

    HelperError() = default;
    HelperError(HelperErrorCode codeIn, std::string messageIn)
        : code(codeIn), message(std::move(messageIn)) {}
    const char* what() const noexcept override { return message.c_str(); }

    friend bool operator==(const HelperError& a, const HelperError& b) noexcept {
        return a.code == b.code && a.message == b.message;
    }
};

// The name of the administrator right whose external form an approval or a
// revocation carries (`auth` on the wire).
struct RootJobAuthorization {
    static constexpr std::string_view right = "com.tandry.quillon.approve-root-job";
};

struct HelperRequest {
    HelperRequest(std::string idIn = {}, HelperVerb verbIn = HelperVerb::ping,
                  std::optional<std::string> labelIn = std::nullopt,
                  std::optional<RootJobSpec> specIn = std::nullopt,
                  std::optional<std::string> authorizationIn = std::nullopt,
                  std::optional<std::string> specSha256In = std::nullopt,
                  std::optional<std::string> nonceIn = std::nullopt)
        : id(std::move(idIn)),
          verb(verbIn),
          label(std::move(labelIn)),
          spec(std::move(specIn)),
          authorization(std::move(authorizationIn)),
          specSha256(std::move(specSha256In)),
          nonce(std::move(nonceIn)) {}

    std::string id;
    HelperVerb verb = HelperVerb::ping;
    std::optional<std::string> label;  // run, stop, revoke, and begin of a revocation
    std::optional<RootJobSpec> spec;   // begin of an approval
    // The 32-byte external form of an administrator authorization.
    std::optional<std::string> authorization;
    std::optional<std::string> specSha256;  // approve: the root job definition's canonical-bytes hash
    std::optional<std::string> nonce;       // approve, revoke: from the preceding begin

    friend bool operator==(const HelperRequest&, const HelperRequest&) = default;
};

// What the helper answers a peer it does not serve at all (another user, or
// a program that is not an installed program of this system), before it
// reads a request; the answer carries no id.
inline constexpr std::string_view kHelperPeerRefusal = "this process may not use the helper";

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

// Why a client got no usable response: no answer at all (unreachable), no
// answer within the client's time-out from a helper that took the
// connection or kept it waiting (timedOut), or an answer that is not a
// response line (protocolViolation).
//
// For an unreachable helper, `listener` tells what the connect found at the
// socket's path: nothing there (noSocket), a socket nobody listens on
// (notListening: a helper that stopped without removing it), or anything
// else, or nothing known (unknown). Only these two mean the helper is not
// running; a connection it closed without answering does not.
struct HelperTransportError {
    enum class Kind { unreachable, protocolViolation, timedOut };
    enum class Listener { unknown, noSocket, notListening };
    Kind kind = Kind::unreachable;
    std::string text;
    Listener listener = Listener::unknown;

    static HelperTransportError unreachable(std::string text, Listener listener = Listener::unknown) {
        return {Kind::unreachable, std::move(text), listener};
    }
    static HelperTransportError protocolViolation(std::string text) {
        return {Kind::protocolViolation, std::move(text), Listener::unknown};
    }
    static HelperTransportError timedOut(std::string text) {
        return {Kind::timedOut, std::move(text), Listener::unknown};
    }
    // As logged: the case name and the text as a quoted string,
    // unreachable("No such file or directory"), timedOut("no answer within 5 s").
    std::string description() const;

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
