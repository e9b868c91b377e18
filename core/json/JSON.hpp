// The project's one JSON module: reading text into JSONValue and the writers
// every file format and wire protocol of the system uses.
//
// Reading
//   - Integers that fit 64 signed bits become int; every other number (a
//     fraction, an exponent, or an integer beyond the int64 range) becomes
//     double.
//   - Strings must be valid UTF-8; nesting deeper than `maxDepth` is refused
//     (so hostile input cannot exhaust the stack).
//   - With `allowFragments` false the top level must be an object or array.
//   - When an object names a member twice, the last one wins.
//
// Writing
//   - Members of every object in ascending byte order of their names.
//   - Doubles in their shortest round-trip form with integral values written
//     "20.0" (see formatDouble); non-finite doubles cannot be written and
//     throw JSONWriteError.
//   - Strings escape '"', '\\' and control characters; non-ASCII text is
//     written as UTF-8. Invalid UTF-8 in a string is written as U+FFFD.
//   - `escapeSlashes` writes "/" as "\/" (the runtime-state files do this).
//
// The named styles below are the three forms the system writes; use them
// rather than building options by hand.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/JSONValue.hpp"

namespace marnow::json {

struct ParseOptions {
    bool allowFragments = true;
    std::size_t maxDepth = 512;
};

// Why text could not be read as JSON. `message` is a short English
// description including the position ("line 1, column 4: ...").
struct ParseError {
    std::string message;
    std::size_t byteOffset = 0;
};

// Either the value or why the text is not JSON.
class ParseResult {
  public:
    ParseResult(JSONValue v) : result_(std::move(v)) {}
    ParseResult(ParseError e) : result_(std::move(e)) {}
    bool ok() const noexcept { return result_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    const JSONValue& value() const& { return std::get<JSONValue>(result_); }
    JSONValue&& value() && { return std::get<JSONValue>(std::move(result_)); }
    const ParseError& error() const { return std::get<ParseError>(result_); }

  private:
    std::variant<JSONValue, ParseError> result_;
};

ParseResult parse(std::string_view text, const ParseOptions& options = {});

// Raised by the writers for a value that has no JSON form (a NaN or an
// infinite double).
class JSONWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct WriteOptions {
    bool pretty = false;           // two-space indent, one member or element per line
    bool escapeSlashes = false;    // write "/" as "\/"
    bool trailingNewline = false;  // one line feed after the value
};

// Job files and settings.json: pretty, sorted, slashes plain, final newline.
inline constexpr WriteOptions kFileStyle{true, false, true};
// Hashed and signed texts (ledger, tokens, wire lines): compact, sorted,
// slashes plain, no newline.
inline constexpr WriteOptions kCanonicalStyle{false, false, false};
// state/<label>.json and run/heartbeat.json: pretty, sorted, slashes escaped,
// final newline.
inline constexpr WriteOptions kStateFileStyle{true, true, true};
// One line of runs.jsonl (without its newline): compact, sorted, slashes escaped.
inline constexpr WriteOptions kStateLineStyle{false, true, false};

std::string write(const JSONValue& value, const WriteOptions& options);

inline std::string canonical(const JSONValue& value) {
    return write(value, kCanonicalStyle);
}

// Appends `text` as a JSON string literal (with quotes) to `out`.
void appendQuoted(std::string& out, std::string_view text, bool escapeSlashes = false);

}  // namespace marnow::json
