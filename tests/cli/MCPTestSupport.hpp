// What the MCP server's tests share: reading a JSON answer by path.
#pragma once

#include <string>
#include <string_view>

#include "core/json/JSONValue.hpp"

namespace marnow::test {

// The value at `path` ("result.content.0.text": object members by name,
// array elements by index), or null when there is none.
inline const JSONValue& at(const JSONValue& value, std::string_view path) {
    static const JSONValue none;
    const JSONValue* current = &value;
    while (!path.empty()) {
        const auto dot = path.find('.');
        const std::string_view step = path.substr(0, dot);
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
        if (const auto* array = current->ifArray()) {
            const std::size_t index = std::stoul(std::string(step));
            if (index >= array->size()) {
                return none;
            }
            current = &(*array)[index];
        } else {
            current = current->find(step);
            if (current == nullptr) {
                return none;
            }
        }
    }
    return *current;
}

}  // namespace marnow::test
