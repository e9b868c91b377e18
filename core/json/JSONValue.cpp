/*
 * Member lookup, equality and case names for JSONValue.
 */
#include "core/json/JSONValue.hpp"

namespace marnow {

const JSONValue* JSONValue::find(std::string_view key) const noexcept {
    const Object* object = ifObject();
    if (object == nullptr) {
        return nullptr;
    }
    // The map's transparent comparator finds a string_view without building a std::string. The
    // result points into this value and is valid only while that member exists.
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

bool operator==(const JSONValue& a, const JSONValue& b) noexcept {
    // The variant compares the case first, then the payload; a value holding a NaN is unequal even
    // to itself.
    return a.value_ == b.value_;
}

std::string_view kindName(JSONValue::Kind kind) noexcept {
    switch (kind) {
        case JSONValue::Kind::Bool:
            return "bool";
        case JSONValue::Kind::Int:
            return "int";
        case JSONValue::Kind::Double:
            return "double";
        case JSONValue::Kind::String:
            return "string";
        case JSONValue::Kind::Array:
            return "array";
        case JSONValue::Kind::Object:
            return "object";
        case JSONValue::Kind::Null:
            return "null";
    }
    return "unknown";
}

}  // namespace marnow
