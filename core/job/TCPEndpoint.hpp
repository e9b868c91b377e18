// TCPEndpoint: a host and a port written as one text, "host:port", or
// "[host]:port" when the host holds colons (an IPv6 address). The host is
// kept as written, neither resolved nor checked as a name or address; the
// port is 1...65535, written in decimal without sign or leading zeros.
//
// Jobs list endpoints that must accept a connection before a start
// (`policy.requiresTCP`); validation refuses entries that do not parse, and
// the daemon parses them again before probing.
//
// A plain value; parse() and description() are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace marnow {

struct TCPEndpoint {
    std::string host;
    std::uint16_t port;

    TCPEndpoint(std::string hostIn, std::uint16_t portIn) : host(std::move(hostIn)), port(portIn) {}

    // The endpoint a text names, or nothing when the text is not acceptable:
    // empty, holding white space or a line break (Unicode's space, line and
    // paragraph separators, tab, U+000A...U+000D, U+0085) or bytes that are
    // not UTF-8, a plain form without exactly one colon or with a square
    // bracket, a bracketed form without "]:" after the host, an empty host, or
    // a port that is not 1...65535 in plain decimal. Gives no reason.
    static std::optional<TCPEndpoint> parse(std::string_view text);

    // "host:port", or "[host]:port" when the host contains a colon.
    std::string description() const;

    friend bool operator==(const TCPEndpoint&, const TCPEndpoint&) = default;
};

}  // namespace marnow
