/*
 * Converts bytes to padded base64 text and back, three bytes to four characters at a time. Both
 * directions gather a group in the low 24 bits of an integer, first byte highest, and then cut it
 * into the other unit. The decoder works out the padding once, up front, and lets it shorten the
 * last group only.
 */
#include "core/crypto/Base64.hpp"

#include <cstdint>

namespace marnow::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits of an alphabet character; -1 for any other character.
int sextet(char c) noexcept {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended
        // over the rest of the group.
        const std::uint32_t group =
            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += kAlphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        // Two bytes fill 16 bits, so the third character carries four data bits and two zero bits.
        // "Ma" is 0x4d6100, giving the sextets 19, 22, 4 and the text "TWE=".
        const std::uint32_t group =
            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> decodeStrict(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    // Only the last two characters are looked at. For "A===" the padding is 2, so the second
    // character is still read as a digit and the text is refused there.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t digits = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int value = 0;
            if (k < digits) {
                value = sextet(text[i + k]);
                if (value < 0) {
                    return std::nullopt;  // "=" inside the text lands here too
                }
            }
            // Padded positions shift in zero bits, so the bytes sit at the same places in a short
            // group as in a full one.
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        out += static_cast<char>((group >> 16) & 0xff);
        if (digits >= 3) {
            out += static_cast<char>((group >> 8) & 0xff);
        } else if ((group & 0xffff) != 0) {
            // With two digits only the top byte is data. "TQ==" gives 0x4d0000 and decodes to "M";
            // "TR==" gives 0x4d1000 and is refused, as it would be a second spelling of the same
            // byte.
            return std::nullopt;  // bits under the padding must be zero
        }
        if (digits == 4) {
            out += static_cast<char>(group & 0xff);
        } else if (digits == 3 && (group & 0xff) != 0) {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace marnow::base64
