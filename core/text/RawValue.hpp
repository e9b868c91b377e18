// Raw values of enumerations: each case has one fixed word, the text by which
// logs, files and the wire name it (KeepAliveMode::onFailure is "onFailure",
// IPCErrorCode::rateLimited is "rateLimited"). This is the one way the code
// turns a case into its word and back; no enumeration keeps a table of its
// own.
//
// An enumeration takes part by specialising RawValues<E> next to its
// declaration with its type name and its cases in declaration order:
//   template <> struct RawValues<QoS> {
//       static constexpr std::string_view typeName = "QoS";
//       static constexpr std::array<std::pair<QoS, std::string_view>, 5> cases = {{...}};
//   };
// Then:
//   rawValue(e)            the case's word (empty for a value outside the cases)
//   fromRawValue<E>(text)  the case whose word equals `text` exactly
//                          (case-sensitive), or nothing
//   allCases<E>()          every case, in declaration order
//   rawValueList<E>()      the words joined by ", ", for messages
// core/job/RawValue.hpp adds the JSON coding of a case.
//
// All of it is pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace marnow {

template <typename E>
struct RawValues;

template <typename E>
concept HasRawValues = requires {
    RawValues<E>::cases;
    RawValues<E>::typeName;
};

template <HasRawValues E>
constexpr std::string_view rawValue(E value) noexcept {
    for (const auto& [c, raw] : RawValues<E>::cases) {
        if (c == value) {
            return raw;
        }
    }
    return {};
}

template <HasRawValues E>
constexpr std::optional<E> fromRawValue(std::string_view raw) noexcept {
    for (const auto& [c, text] : RawValues<E>::cases) {
        if (text == raw) {
            return c;
        }
    }
    return std::nullopt;
}

template <HasRawValues E>
constexpr auto allCases() noexcept {
    constexpr auto& cases = RawValues<E>::cases;
    std::array<E, cases.size()> out{};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        out[i] = cases[i].first;
    }
    return out;
}

template <HasRawValues E>
std::string rawValueList() {
    std::string out;
    for (const auto& [c, text] : RawValues<E>::cases) {
        if (!out.empty()) {
            out += ", ";
        }
        out += text;
    }
    return out;
}

}  // namespace marnow
