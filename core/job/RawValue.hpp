// Raw values of the job model's enumerations: each case has one fixed string
// (its JSON form), e.g. KeepAliveMode::onFailure is "onFailure".
//
// An enumeration takes part by specialising RawValues<E> next to its
// declaration with its type name and its cases in declaration order. Then:
//   rawValue(e)            the case's string
//   fromRawValue<E>(text)  the case whose string equals `text` exactly
//                          (case-sensitive), or nothing
//   enumToJSON(e)          the case as a JSON string
//   enumFromJSON<E>(json)  the case read from a JSON string; throws
//                          JobDecodingError for another JSON type or a string
//                          that names no case
//
// All of it is pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/job/JobDecodingError.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow {

// Specialised for every enumeration with raw values:
//   static constexpr std::string_view typeName = "QoS";
//   static constexpr std::array<std::pair<E, std::string_view>, N> cases = {...};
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

// The cases' raw values joined by ", ", for messages.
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

template <HasRawValues E>
JSONValue enumToJSON(E value) {
    return JSONValue(std::string(rawValue(value)));
}

namespace detail {
// The error for a JSON value that is no raw value of E, at `path`.
JobDecodingError unknownRawValue(const JSONValue& value, std::string_view typeName, std::string_view allowed,
                                 std::string path);
}  // namespace detail

template <HasRawValues E>
E enumFromJSON(const JSONValue& value, const std::string& path = {}) {
    if (const std::string* raw = value.ifString()) {
        if (const auto found = fromRawValue<E>(*raw)) {
            return *found;
        }
    }
    throw detail::unknownRawValue(value, RawValues<E>::typeName, rawValueList<E>(), path);
}

}  // namespace marnow
