#include "core/job/SecretName.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <string>

namespace marnow {
namespace {

// Full Unicode upper-casing, so that a name such as "ſecret" (long s) is
// seen as the "SECRET" it shows to a shell user's eye and to other tools.
std::string upperCased(std::string_view name) {
    bool ascii = true;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    std::string out;
    if (ascii) {
        out.reserve(name.size());
        for (const char c : name) {
            out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        return out;
    }
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    text.toUpper(icu::Locale::getRoot());
    text.toUTF8String(out);
    return out;
}

}  // namespace

bool isSecretVariableName(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kMarkers{
        "SECRET", "TOKEN", "PASSWORD", "PASSWD", "CREDENTIAL", "APIKEY", "API_KEY", "PRIVATE_KEY"};
    static constexpr std::array<std::string_view, 3> kExemptSuffixes{"_FILE", "_PATH", "_DIR"};
    const std::string upper = upperCased(name);
    bool marked = false;
    for (std::string_view marker : kMarkers) {
        if (upper.find(marker) != std::string::npos) {
            marked = true;
            break;
        }
    }
    if (!marked) {
        return false;
    }
    for (std::string_view suffix : kExemptSuffixes) {
        if (upper.size() >= suffix.size() &&
            upper.compare(upper.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace marnow
