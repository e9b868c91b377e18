// JSONValue: any JSON value, kept as one of seven cases in this order: bool,
// int (64-bit signed), double, string, array, object, null.
//
// Integers and doubles stay apart: int(1) and double(1.0) are different
// values. Objects keep their members sorted by name (byte order of the UTF-8
// text), which is the order every writer of the project uses.
//
// A JSONValue is a plain value: copies never share state. Reading and writing
// JSON text live in JSON.hpp. Safe to use from any thread as long as one value
// is not mutated while another thread reads it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace marnow {

class JSONValue {
  public:
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue, std::less<>>;

    // The cases in declaration order.
    enum class Kind { Bool, Int, Double, String, Array, Object, Null };

    JSONValue() noexcept : value_(Null{}) {}
    JSONValue(std::nullptr_t) noexcept : value_(Null{}) {}
    JSONValue(bool b) noexcept : value_(b) {}
    JSONValue(int i) noexcept : value_(static_cast<std::int64_t>(i)) {}
    JSONValue(long i) noexcept : value_(static_cast<std::int64_t>(i)) {}
    JSONValue(long long i) noexcept : value_(static_cast<std::int64_t>(i)) {}
    JSONValue(double d) noexcept : value_(d) {}
    JSONValue(const char* s) : value_(std::string(s)) {}
    JSONValue(std::string s) noexcept : value_(std::move(s)) {}
    JSONValue(std::string_view s) : value_(std::string(s)) {}
    JSONValue(Array a) noexcept : value_(std::move(a)) {}
    JSONValue(Object o) noexcept : value_(std::move(o)) {}

    static JSONValue null() noexcept { return JSONValue(); }
    static JSONValue array(Array a = {}) { return JSONValue(std::move(a)); }
    static JSONValue object(Object o = {}) { return JSONValue(std::move(o)); }
    static JSONValue object(std::initializer_list<std::pair<const std::string, JSONValue>> members) {
        return JSONValue(Object(members));
    }

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    bool isBool() const noexcept { return kind() == Kind::Bool; }
    bool isInt() const noexcept { return kind() == Kind::Int; }
    bool isDouble() const noexcept { return kind() == Kind::Double; }
    bool isNumber() const noexcept { return isInt() || isDouble(); }
    bool isString() const noexcept { return kind() == Kind::String; }
    bool isArray() const noexcept { return kind() == Kind::Array; }
    bool isObject() const noexcept { return kind() == Kind::Object; }
    bool isNull() const noexcept { return kind() == Kind::Null; }

    // Typed access. The pointer forms give nullptr for another case; the
    // reference forms must only be called for the matching case.
    const bool* ifBool() const noexcept { return std::get_if<bool>(&value_); }
    const std::int64_t* ifInt() const noexcept { return std::get_if<std::int64_t>(&value_); }
    const double* ifDouble() const noexcept { return std::get_if<double>(&value_); }
    const std::string* ifString() const noexcept { return std::get_if<std::string>(&value_); }
    const Array* ifArray() const noexcept { return std::get_if<Array>(&value_); }
    const Object* ifObject() const noexcept { return std::get_if<Object>(&value_); }
    Array* ifArray() noexcept { return std::get_if<Array>(&value_); }
    Object* ifObject() noexcept { return std::get_if<Object>(&value_); }

    bool asBool() const { return std::get<bool>(value_); }
    std::int64_t asInt() const { return std::get<std::int64_t>(value_); }
    double asDouble() const { return std::get<double>(value_); }
    const std::string& asString() const { return std::get<std::string>(value_); }
    const Array& asArray() const { return std::get<Array>(value_); }
    const Object& asObject() const { return std::get<Object>(value_); }
    Array& asArray() { return std::get<Array>(value_); }
    Object& asObject() { return std::get<Object>(value_); }

    // The member `key` of an object, or nullptr when this is no object or has
    // no such member.
    const JSONValue* find(std::string_view key) const noexcept;

    // Same case and equal payload; doubles compare numerically.
    friend bool operator==(const JSONValue& a, const JSONValue& b) noexcept;

  private:
    struct Null {
        friend bool operator==(Null, Null) noexcept { return true; }
    };
    std::variant<bool, std::int64_t, double, std::string, Array, Object, Null> value_;
};

// The case name of a kind ("bool", "int", "double", "string", "array",
// "object", "null"), for messages.
std::string_view kindName(JSONValue::Kind kind) noexcept;

}  // namespace marnow
