// The wire form of the privileged helper's local authority: the second socket
// beside the helper's (com.tandry.quillon.helper.authority.sock), where a
// client trades an administrator's name and password for the 32-byte external
// form of an authorization that holds one right for a short time, and hands a
// form back when it is done with it. One line each way per connection.
//
//   {"v":1,"op":"authorize","right":R,"user":U,"password":P}
//   {"v":1,"op":"release","auth":<base64 of 32 bytes>}
//
//   {"v":1,"ok":true,"auth":<base64>,"expiresIn":30}      authorize granted
//   {"v":1,"ok":true}                                     release done
//   {"v":1,"ok":false,"error":{"code":C,"message":M}}     refused
//
// A refusal never says which check failed: every refused authorization gets
// the same code and message.
//
// The request parser is written for a line that carries a password: it reads
// one flat JSON object of string members (and the integer v) without building
// any document, decodes each string exactly once into a buffer reserved for
// it up front, and wipe() clears every byte it produced. It refuses, naming
// the first fault: a line longer than maxRequestBytes, bytes that are not
// UTF-8, anything but one object, an unknown or repeated key, a value of the
// wrong type, a v other than 1, an unknown op, a missing or extra member for
// the op, and an auth that is not the base64 of 32 bytes.
//
// Pure functions and plain values; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace marnow {

struct AuthorityRequest {
    enum class Op { authorize, release };
    Op op = Op::authorize;
    std::string right;     // authorize
    std::string user;      // authorize
    std::string password;  // authorize; wiped by wipe()
    std::string auth;      // release: the 32 bytes of the external form

    // Overwrites the password (and every other member) with zero bytes and
    // empties them.
    void wipe() noexcept;
};

struct AuthorityError {
    std::string code;
    std::string message;

    friend bool operator==(const AuthorityError&, const AuthorityError&) = default;
};

// What a client reads back: a granted form (authorize), a plain success
// (release), or a refusal.
struct AuthorityResponse {
    bool ok = false;
    std::optional<std::string> auth;  // the 32 bytes, decoded
    std::optional<std::int64_t> expiresIn;
    std::optional<AuthorityError> error;

    friend bool operator==(const AuthorityResponse&, const AuthorityResponse&) = default;
};

namespace AuthorityProtocol {

inline constexpr std::int64_t version = 1;
inline constexpr std::size_t maxRequestBytes = 4096;
inline constexpr std::size_t externalFormBytes = 32;

// The codes of a refusal.
inline constexpr std::string_view badRequestCode = "badRequest";
inline constexpr std::string_view tooLargeCode = "tooLarge";
inline constexpr std::string_view deniedCode = "denied";
inline constexpr std::string_view rateLimitedCode = "rateLimited";
// Every place of the asking user was taken for as long as its request could
// wait: the client may ask again.
inline constexpr std::string_view busyCode = "busy";
inline constexpr std::string_view busyMessage = "the authority is busy; try again";
// The one message of every refused authorization.
inline constexpr std::string_view deniedMessage = "the administrator authorization was refused";

// The request, or the refusal of its line (code badRequest or tooLarge).
std::variant<AuthorityRequest, AuthorityError> parse(std::string_view line);

// The request lines a client writes (without the line feed). The authorize
// line holds the password: the caller wipes it after sending.
std::string encodeAuthorize(std::string_view right, std::string_view user, std::string_view password);
std::string encodeRelease(std::string_view externalForm);

// The answer lines the authority writes (without the line feed).
std::string encodeGranted(std::string_view externalForm, std::int64_t expiresIn);
std::string encodeReleased();
std::string encodeRefusal(std::string_view code, std::string_view message);

// A response line read leniently (extra members are ignored); nothing when it
// is not a response of this protocol.
std::optional<AuthorityResponse> decodeResponse(std::string_view line);

// Overwrites the bytes of `text` with zeros and empties it.
void wipe(std::string& text) noexcept;

}  // namespace AuthorityProtocol
}  // namespace marnow
