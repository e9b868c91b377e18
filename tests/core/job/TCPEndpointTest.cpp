/*
 * Checks the reading of host:port texts into an endpoint and the writing of the endpoint back as
 * text. Accepted texts must yield the right host and port and survive a round trip through
 * description(); refused texts must yield no value.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/job/TCPEndpoint.hpp"

namespace marnow {
namespace {

TEST(TCPEndpoint, AcceptedTextsAndTheirDescriptions) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
        const char* description;
    };
    // Brackets are stripped from the host on reading and written back only when the host contains
    // colons, so "[example.com]:80" is described as "example.com:80".
    const Case cases[] = {
        {"example.com:443", "example.com", 443, "example.com:443"},
        {"[::1]:8080", "::1", 8080, "[::1]:8080"},
        {"[example.com]:80", "example.com", 80, "example.com:80"},
        {"[fe80::1%en0]:22", "fe80::1%en0", 22, "[fe80::1%en0]:22"},
        {"127.0.0.1:1", "127.0.0.1", 1, "127.0.0.1:1"},
        {"example.com:65535", "example.com", 65535, "example.com:65535"},
        {"h\xC3\xB6st:9", "h\xC3\xB6st", 9, "h\xC3\xB6st:9"},  // the host is not judged
    };
    for (const Case& c : cases) {
        const auto endpoint = TCPEndpoint::parse(c.text);
        ASSERT_TRUE(endpoint) << c.text;
        EXPECT_EQ(*endpoint, TCPEndpoint(c.host, c.port)) << c.text;
        EXPECT_EQ(endpoint->description(), c.description) << c.text;
        EXPECT_EQ(TCPEndpoint::parse(endpoint->description()), endpoint) << c.text;
    }
}

TEST(TCPEndpoint, RefusedTexts) {
    // An unbracketed host may not contain a colon, or "::1:80" would be ambiguous. Ports are plain
    // digits without sign or leading zero, from 1 to 65535; the twenty-digit one would overflow 64
    // bits and must be refused, not wrapped.
    const std::string refused[] = {
        "",
        "::1:80",
        "example.com",
        "example.com:",
        ":80",
        "[]:80",
        "example.com:0",
        "example.com:080",
        "example.com:65536",
        "example.com:99999999999999999999",
        "example.com:+80",
        "example.com:-1",
        "example.com:8a",
        " example.com:80",
        "example.com:80 ",
        "exa mple.com:80",
        "example.com:\t80",
        "example.com:80\n",
        "example.com\xC2\xA0:80",      // no-break space
        "example.com:80\xE2\x80\xA8",  // line separator
        "example.com:80\xC2\x85",      // next line
        "example.com:8\xFF"
        "0",  // not UTF-8
        "[::1]",
        "[::1]80",
        "[::1]:80]",
        "[a[b]:80",
        "ex[ample:80",
        "example]:80",
        "[::1:80",
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(TCPEndpoint::parse(text)) << "'" << text << "'";
    }
}

}  // namespace
}  // namespace marnow
