// The environment of a job: variable names mapped to EnvValue, each either a
// literal text or a reference to a Keychain item that is resolved at launch.
//
// JSON form: the job file's `env` object has one member per variable; a
// literal is a JSON string, a Keychain reference an object with the string
// member `keychain` (the account) plus any members this version does not
// know, which the reference keeps in `extras` and writes back. The
// environment object itself has no extras: every member is a variable.
//
// Plain values; copies share nothing. Safe to read from any thread.
#pragma once

#include <map>
#include <string>
#include <variant>

#include "core/json/JSONValue.hpp"

namespace marnow {

// A reference to a Keychain generic-password item by its account name.
struct KeychainReference {
    std::string account;
    // Members of the reference object other than `keychain`.
    JSONValue::Object extras;

    friend bool operator==(const KeychainReference&, const KeychainReference&) = default;
};

// One environment value: a literal, or a Keychain reference.
class EnvValue {
  public:
    enum class Kind { literal, keychain };

    // The empty literal.
    EnvValue() = default;
    static EnvValue literal(std::string value) { return EnvValue(std::move(value)); }
    static EnvValue keychain(std::string account, JSONValue::Object extras = {}) {
        return EnvValue(KeychainReference{std::move(account), std::move(extras)});
    }

    Kind kind() const noexcept { return value_.index() == 0 ? Kind::literal : Kind::keychain; }
    bool isLiteral() const noexcept { return kind() == Kind::literal; }
    bool isKeychain() const noexcept { return kind() == Kind::keychain; }
    // The literal text, or nullptr for a Keychain reference.
    const std::string* ifLiteral() const noexcept { return std::get_if<std::string>(&value_); }
    // The reference, or nullptr for a literal.
    const KeychainReference* ifKeychain() const noexcept { return std::get_if<KeychainReference>(&value_); }
    KeychainReference* ifKeychain() noexcept { return std::get_if<KeychainReference>(&value_); }

    // A JSON string for a literal; {"keychain": account, ...extras} for a
    // reference (an extra named `keychain` is never written).
    JSONValue toJSON() const;
    // A string gives a literal; anything else must be an object with a string
    // member `keychain`. Throws JobDecodingError.
    static EnvValue fromJSON(const JSONValue& value);

    // Both literals with equal texts, or both references with equal accounts
    // and equal extras.
    friend bool operator==(const EnvValue&, const EnvValue&) = default;

  private:
    explicit EnvValue(std::string literal) : value_(std::move(literal)) {}
    explicit EnvValue(KeychainReference reference) : value_(std::move(reference)) {}

    std::variant<std::string, KeychainReference> value_;
};

struct JobEnvironment {
    // Variable name to value, in ascending byte order of the names (which is
    // code-point order for UTF-8 names).
    std::map<std::string, EnvValue, std::less<>> values;

    JobEnvironment() = default;
    explicit JobEnvironment(std::map<std::string, EnvValue, std::less<>> valuesIn)
        : values(std::move(valuesIn)) {}

    JSONValue toJSON() const;
    // Throws JobDecodingError unless `value` is an object of EnvValue members.
    static JobEnvironment fromJSON(const JSONValue& value);

    friend bool operator==(const JobEnvironment&, const JobEnvironment&) = default;
};

}  // namespace marnow
