#include "core/job/TCPEndpoint.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace marnow {
namespace {

// True when the text holds a character of the white-space-and-newline set
// (the Unicode separators Zs, Zl and Zp, tab, U+000A...U+000D, U+0085) or
// bytes that are not UTF-8.
bool holdsSpaceOrInvalid(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            return true;
        }
        if ((c >= 0x09 && c <= 0x0D) || c == 0x85) {
            return true;
        }
        const auto type = u_charType(c);
        if (type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<TCPEndpoint> TCPEndpoint::parse(std::string_view text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX) || holdsSpaceOrInvalid(text)) {
        return std::nullopt;
    }
    std::string_view host;
    std::string_view port;
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty() || rest.front() != ':') {
            return std::nullopt;
        }
        port = rest.substr(1);
    } else {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos ||
            text.find_first_of("[]") != std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
        return std::nullopt;
    }
    if (port.empty() || port.front() == '0' || host.empty()) {
        return std::nullopt;
    }
    std::uint32_t number = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
        if (number > 65535) {
            return std::nullopt;
        }
    }
    return TCPEndpoint(std::string(host), static_cast<std::uint16_t>(number));
}

std::string TCPEndpoint::description() const {
    const std::string portText = std::to_string(port);
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + portText;
    }
    return host + ":" + portText;
}

}  // namespace marnow
