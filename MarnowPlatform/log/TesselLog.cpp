/*
 * Turns an event name and its fields into one line of text and hands it to the unified log. A call
 * goes from emit to render to appendValue, which decodes a value as UTF-8 once to decide on quotes
 * and, if they are needed, a second time to escape it. Event names and keys are copied as given;
 * only values are quoted or escaped. An exception raised while logging ends in emit.
 */
#include "MarnowPlatform/log/TesselLog.hpp"

#include <cstdint>

#include "core/Product.hpp"

namespace marnow {
namespace {

// Decodes the scalar at text[i] (advancing i); invalid bytes come back one at
// a time as themselves, so they are copied through unchanged.
std::uint32_t nextScalar(std::string_view text, std::size_t& i, std::size_t& length) {
    // The cast matters where char is signed: without it a byte such as 0xC3 would be negative and
    // fail the range tests below.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = b(i);
    std::size_t n = 1;
    std::uint32_t cp = b0;
    if (b0 >= 0xC0 && b0 < 0xE0) {
        n = 2;
        cp = b0 & 0x1FU;
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
        n = 3;
        cp = b0 & 0x0FU;
    } else if (b0 >= 0xF0 && b0 < 0xF8) {
        n = 4;
        cp = b0 & 0x07U;
    }
    if (n > 1) {
        // Checked before the loop so that b(i + k) cannot read past the end. A sequence that is
        // cut short gives up one byte and the marker 0xFFFFFFFF, which matches none of the tests
        // in forcesQuotes.
        if (i + n > text.size()) {
            n = 1;
            cp = 0xFFFFFFFF;
        } else {
            for (std::size_t k = 1; k < n; ++k) {
                if ((b(i + k) & 0xC0U) != 0x80U) {
                    n = 1;
                    cp = 0xFFFFFFFF;
                    break;
                }
                // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes (0x03
                // << 6) | 0x29 = 0xE9.
                cp = (cp << 6) | (b(i + k) & 0x3FU);
            }
        }
    } else if (b0 >= 0x80) {
        cp = 0xFFFFFFFF;
    }
    length = n;
    i += n;
    return cp;
}

bool isWhiteSpace(std::uint32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool forcesQuotes(std::uint32_t c) noexcept {
    return isWhiteSpace(c) || c == '"' || c == '=' || c == '\\' || c < 0x20 || c == 0x7F;
}

void appendValue(std::string& out, std::string_view value) {
    if (value.empty()) {
        out += "\"\"";
        return;
    }
    bool quote = false;
    for (std::size_t i = 0, len = 0; i < value.size();) {
        if (forcesQuotes(nextScalar(value, i, len))) {
            quote = true;
            break;
        }
    }
    if (!quote) {
        out += value;
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0, len = 0; i < value.size();) {
        const std::size_t start = i;
        const std::uint32_t c = nextScalar(value, i, len);
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) {
                        out += kHex[c >> 4];
                    }
                    out += kHex[c & 0xF];
                    out += '}';
                } else {
                    // Copies the source bytes instead of encoding c again, so an invalid byte,
                    // whose c is only a marker, survives.
                    out.append(value.substr(start, len));
                }
        }
    }
    out += '"';
}

}  // namespace

// UnifiedLog takes the subsystem first, the reverse of this constructor's order.
TesselLog::TesselLog(std::string category, std::string subsystem)
    : logger_(std::move(subsystem), std::move(category)) {}

std::string TesselLog::render(std::string_view event, const LogFields& fields) {
    std::string line(event);
    for (const auto& [key, value] : fields) {
        line += ' ';
        line += key;
        line += '=';
        appendValue(line, value);
    }
    return line;
}

void TesselLog::emit(LogLevel level, std::string_view event, const LogFields& fields) const noexcept {
    try {
        const std::string line = render(event, fields);
        if (!logger_.enabled(level)) {
            return;
        }
        logger_.write(level, line);
    } catch (...) {
        // Logging never fails its caller.
    }
}

TesselLog makeModuleLogger(std::string category) {
    return TesselLog(std::move(category), std::string(Product::bundleId));
}

}  // namespace marnow
