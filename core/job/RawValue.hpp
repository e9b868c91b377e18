// The JSON coding of an enumeration with raw values (core/text/RawValue.hpp),
// as the job model and the state files use it:
//   enumToJSON(e)          the case as a JSON string
//   enumFromJSON<E>(json)  the case read from a JSON string; throws
//                          JobDecodingError for another JSON type or a string
//                          that names no case
//
// All of it is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/job/JobDecodingError.hpp"
#include "core/json/JSONValue.hpp"
#include "core/text/RawValue.hpp"

namespace marnow {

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
