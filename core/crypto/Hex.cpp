/*
 * Writes bytes as lower-case hex digits and reads them back through one digit lookup, which the
 * pure character check shares. Keeping that lookup the only judge of a digit makes the decoder and
 * the check agree on the alphabet.
 */
#include "core/crypto/Hex.hpp"

namespace marnow::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int lowerDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    out.resize(bytes.size() * 2);
    std::size_t at = 0;
    for (const char c : bytes) {
        // Without the unsigned cast, a byte of 0x80 or more could be negative where char is signed
        // and index before the table.
        const auto byte = static_cast<unsigned char>(c);
        out[at++] = kDigits[byte >> 4];
        out[at++] = kDigits[byte & 0x0f];
    }
    return out;
}

std::optional<std::string> decodeLower(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = lowerDigitValue(text[i]);
        const int low = lowerDigitValue(text[i + 1]);
        // Either digit may be the bad one, so both are tested before they are joined; "4d" gives 4
        // << 4 | 13 = 0x4d.
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>((high << 4) | low));
    }
    return out;
}

// Length is not looked at: "abc" passes here but decodeLower refuses it for its odd length.
bool isLowerHex(std::string_view text) noexcept {
    for (const char c : text) {
        if (lowerDigitValue(c) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace marnow::hex
