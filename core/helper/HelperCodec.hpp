// HelperCodec: the wire form of the helper protocol. A client writes one
// request as one JSON object on one line and reads one response line; one
// exchange per connection. The newline belongs to the transport: parse and
// decode get the bytes without it, the encoders give them without it.
//
// parse() is the helper's first look at bytes from another process. It
// accepts exactly one shape per verb and names the first fault, checking in a
// fixed order (size, JSON, keys, v, id, verb, label, spec, nonce, sha256,
// auth), so the same line always gets the same message:
//
//   verb      needs                             takes no
//   ping      -                                 label spec nonce sha256 auth
//   list      -                                 label spec nonce sha256 auth
//   run       label                             spec nonce sha256 auth
//   stop      label                             spec nonce sha256 auth
//   begin     exactly one of spec and label     nonce sha256 auth
//   approve   nonce sha256 auth                 label spec
//   revoke    label nonce auth                  spec sha256
//
// Both encoders write compact JSON with sorted keys and "/" unescaped; a
// line that cannot be written comes out empty, and a spec that cannot be
// converted is left out of a request. decode() reads a response leniently:
// only `ok`, `id`, `result` and `error` matter.
//
// Pure functions; safe on any thread at once. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/helper/HelperMessages.hpp"

namespace marnow {

// A request, or the error that refuses its line.
class HelperParseResult {
  public:
    HelperParseResult(HelperRequest request) : value_(std::move(request)) {}
    HelperParseResult(HelperError error) : value_(std::move(error)) {}
    bool ok() const noexcept { return value_.index() == 0; }
    const HelperRequest& request() const { return std::get<HelperRequest>(value_); }
    const HelperError& error() const { return std::get<HelperError>(value_); }
    const HelperRequest* ifRequest() const noexcept { return std::get_if<HelperRequest>(&value_); }
    const HelperError* ifError() const noexcept { return std::get_if<HelperError>(&value_); }

  private:
    std::variant<HelperRequest, HelperError> value_;
};

// A response, or why the line is not one.
class HelperDecodeResult {
  public:
    HelperDecodeResult(HelperResponse response) : value_(std::move(response)) {}
    HelperDecodeResult(HelperError error) : value_(std::move(error)) {}
    bool ok() const noexcept { return value_.index() == 0; }
    const HelperResponse& response() const { return std::get<HelperResponse>(value_); }
    HelperResponse&& takeResponse() && { return std::get<HelperResponse>(std::move(value_)); }
    const HelperError& error() const { return std::get<HelperError>(value_); }

  private:
    std::variant<HelperResponse, HelperError> value_;
};

namespace HelperCodec {

inline constexpr std::int64_t protocolVersion = 1;
inline constexpr std::size_t maxRequestBytes = 16384;
inline constexpr std::size_t maxIdLength = 64;
inline constexpr std::size_t nonceCharacters = 32;
inline constexpr std::size_t authorizationBytes = 32;

HelperParseResult parse(std::string_view line);
std::string encode(const HelperRequest& request);
std::string encode(const HelperResponse& response);
HelperDecodeResult decode(std::string_view line);

}  // namespace HelperCodec
}  // namespace marnow
