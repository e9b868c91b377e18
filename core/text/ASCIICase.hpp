// ASCII case folding: "A" to "Z" become "a" to "z"; every other byte,
// including each byte of a multi-byte UTF-8 character, stays as it is. Pure;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace marnow {

inline std::string asciiLowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace marnow
