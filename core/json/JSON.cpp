/*
 * Turns JSON text into JSONValue trees and trees back into text. parse() lets nlohmann's SAX
 * parser drive Builder: open() pushes a frame for a container, add() stores a value in the
 * innermost frame, and close() pops a finished container into its parent or makes it the root. A
 * callback that returns false stops the parse, and the first error recorded is the one reported.
 * write() walks a tree recursively through writeValue(), with strings and member names going
 * through appendQuoted().
 */
#include "core/json/JSON.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/text/NumberFormat.hpp"

namespace marnow::json {
namespace {

// Builds a JSONValue from nlohmann's SAX events without ever holding an
// nlohmann DOM, with an explicit stack so depth is bounded by options.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit Builder(const ParseOptions& options) : options_(options) {}

    bool null() override { return add(JSONValue()); }
    bool boolean(bool value) override { return add(JSONValue(value)); }
    bool number_integer(number_integer_t value) override {
        return add(JSONValue(static_cast<std::int64_t>(value)));
    }
    bool number_unsigned(number_unsigned_t value) override {
        // nlohmann reports non-negative integers here. 9223372036854775807 still becomes an int,
        // while 9223372036854775808 would overflow the cast and becomes a double, which may lose
        // low digits.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return add(JSONValue(static_cast<std::int64_t>(value)));
        }
        return add(JSONValue(static_cast<double>(value)));
    }
    bool number_float(number_float_t value, const string_t& text) override {
        // Stopping at a non-finite double means that no tree built here holds a number
        // writeValue() would throw on.
        if (!std::isfinite(value)) {
            return fail("number out of range: " + text);
        }
        return add(JSONValue(static_cast<double>(value)));
    }
    bool string(string_t& value) override { return add(JSONValue(std::move(value))); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(JSONValue::object()); }
    bool key(string_t& key) override {
        // The name waits in the object's frame until its value arrives. If that value is a
        // container, it gets a frame of its own, so the name is still here when close() hands the
        // container to add().
        stack_.back().key = std::move(key);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(JSONValue::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        std::string message = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        static constexpr std::string_view kPrefix = "parse error at ";
        if (const auto at = message.find(kPrefix); at != std::string::npos) {
            message.erase(0, at + kPrefix.size());
        }
        if (error_.message.empty()) {
            error_ = ParseError{std::move(message), position};
        }
        return false;
    }

    // An empty message stands for "no error", so whatever records an error must give it a text.
    bool failed() const noexcept { return !error_.message.empty(); }
    ParseError takeError() { return std::move(error_); }
    JSONValue takeRoot() { return std::move(root_); }

  private:
    // One container still being filled. `key` is the member name waiting for its value and stays
    // empty for arrays.
    struct Frame {
        JSONValue container;
        std::string key;
    };

    // Refusals by the builder itself carry offset 0, since the SAX value events bring no position.
    // The false it returns is passed on by the callbacks to stop the parser.
    bool fail(std::string message) {
        if (error_.message.empty()) {
            error_ = ParseError{std::move(message), 0};
        }
        return false;
    }

    bool add(JSONValue value) {
        // With no open container this is a top-level scalar. Top-level arrays and objects never
        // get here, because close() sets the root itself, so the fragment check refuses scalars
        // only.
        if (stack_.empty()) {
            if (!options_.allowFragments) {
                return fail("the top level is not an object or an array");
            }
            root_ = std::move(value);
            return true;
        }
        Frame& top = stack_.back();
        if (JSONValue::Array* array = top.container.ifArray()) {
            array->push_back(std::move(value));
        } else {
            // Assigning over an existing member makes the last duplicate win: {"a":1,"a":2} keeps
            // 2. The key may or may not have been moved from, so it is cleared explicitly
            // afterwards.
            top.container.asObject().insert_or_assign(std::move(top.key), std::move(value));
            top.key.clear();
        }
        return true;
    }

    bool open(JSONValue container) {
        // Tested before the push, so exactly maxDepth levels are accepted: with 2, [[1]] passes
        // and the third bracket of [[[1]]] fails. A limit of 0 refuses every container.
        if (stack_.size() >= options_.maxDepth) {
            return fail("nesting deeper than " + std::to_string(options_.maxDepth) + " levels");
        }
        stack_.push_back(Frame{std::move(container), {}});
        return true;
    }

    bool close() {
        // The container must be moved out before pop_back() destroys its frame; only then does the
        // back of the stack mean the parent.
        JSONValue done = std::move(stack_.back().container);
        stack_.pop_back();
        if (stack_.empty()) {
            root_ = std::move(done);
            return true;
        }
        return add(std::move(done));
    }

    // Held by reference, so the options must outlive the builder; parse() keeps the builder within
    // its own call.
    const ParseOptions& options_;
    std::vector<Frame> stack_;
    JSONValue root_;
    ParseError error_;
};

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t validSequenceLength(std::string_view text, std::size_t i) noexcept {
    // Goes through unsigned char because plain char may be signed, and bytes from 0x80 up would
    // then compare as negative.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // Needs i < text.size(), as this byte is read before any length check.
    const unsigned char b0 = byte(i);
    const std::size_t remaining = text.size() - i;
    // True for bytes of the form 10xxxxxx. It does no bounds check, so `remaining` has to be
    // tested first.
    const auto continuation = [&](std::size_t k) { return (byte(i + k) & 0xC0U) == 0x80U; };
    if (b0 < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return remaining >= 2 && continuation(1) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (remaining < 3 || !continuation(1) || !continuation(2)) {
            return 0;
        }
        const unsigned char b1 = byte(i + 1);
        // After 0xE0, a second byte below 0xA0 would encode a character that fits in two bytes.
        // After 0xED, one from 0xA0 up would be a surrogate: ED A0 80 is U+D800.
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0)) {
            return 0;
        }
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (remaining < 4 || !continuation(1) || !continuation(2) || !continuation(3)) {
            return 0;
        }
        const unsigned char b1 = byte(i + 1);
        // The first test refuses overlong forms, the second anything above U+10FFFF: F4 90 80 80
        // would be U+110000.
        if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90)) {
            return 0;
        }
        return 4;
    }
    // Stray continuation bytes, 0xC0, 0xC1 and 0xF5 to 0xFF cannot start a sequence.
    return 0;
}

void writeValue(std::string& out, const JSONValue& value, const WriteOptions& options, int depth);

void newline(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Appends to `out` and calls itself once per nesting level; `depth` affects only the indentation.
void writeValue(std::string& out, const JSONValue& value, const WriteOptions& options, int depth) {
    switch (value.kind()) {
        case JSONValue::Kind::Null:
            out += "null";
            return;
        case JSONValue::Kind::Bool:
            out += value.asBool() ? "true" : "false";
            return;
        case JSONValue::Kind::Int:
            out += std::to_string(value.asInt());
            return;
        case JSONValue::Kind::Double: {
            const double d = value.asDouble();
            // Throwing here can leave half a document in `out`; write() owns that string, so its
            // caller never sees the partial text.
            if (!std::isfinite(d)) {
                throw JSONWriteError("cannot write the number " + formatDouble(d) + " as JSON");
            }
            out += formatDouble(d);
            return;
        }
        case JSONValue::Kind::String:
            appendQuoted(out, value.asString(), options.escapeSlashes);
            return;
        case JSONValue::Kind::Array: {
            const auto& array = value.asArray();
            // Without this case the pretty style would put a line break between the brackets of an
            // empty array.
            if (array.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& element : array) {
                if (!first) {
                    out += ',';
                }
                first = false;
                if (options.pretty) {
                    newline(out, depth + 1);
                }
                writeValue(out, element, options, depth + 1);
            }
            // The closing bracket lines up with the container, one level left of its elements: [1]
            // becomes "[", "  1" and "]" on three lines.
            if (options.pretty) {
                newline(out, depth);
            }
            out += ']';
            return;
        }
        case JSONValue::Kind::Object: {
            const auto& object = value.asObject();
            if (object.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            // The map iterates in ascending key order, so equal objects give the same text without
            // sorting here.
            for (const auto& [key, member] : object) {
                if (!first) {
                    out += ',';
                }
                first = false;
                if (options.pretty) {
                    newline(out, depth + 1);
                }
                appendQuoted(out, key, options.escapeSlashes);
                out += options.pretty ? ": " : ":";
                writeValue(out, member, options, depth + 1);
            }
            if (options.pretty) {
                newline(out, depth);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

ParseResult parse(std::string_view text, const ParseOptions& options) {
    Builder builder(options);
    bool ok = false;
    // Exceptions thrown while parsing come back as a ParseError, so callers have one failure path
    // to handle.
    try {
        // Strict mode also refuses text after the first complete value, such as "1 2".
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        return ParseError{std::string("cannot read JSON: ") + e.what(), 0};
    }
    if (!ok || builder.failed()) {
        ParseError error = builder.takeError();
        // Guarantees that a failed parse has a message to show.
        if (error.message.empty()) {
            error.message = "not valid JSON";
        }
        return error;
    }
    return builder.takeRoot();
}

void appendQuoted(std::string& out, std::string_view text, bool escapeSlashes) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = validSequenceLength(text, i);
            // Replaces one byte and tries again at the next, so valid text after a bad byte
            // survives: FF 61 gives U+FFFD and "a". A cut-off E2 82 at the end gives two U+FFFD.
            if (length == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            // Skips the ++i at the bottom of the loop, as `i` has already moved past the sequence.
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '/':
                out += escapeSlashes ? "\\/" : "/";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0x0F];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

std::string write(const JSONValue& value, const WriteOptions& options) {
    std::string out;
    writeValue(out, value, options, 0);
    if (options.trailingNewline) {
        out += '\n';
    }
    return out;
}

}  // namespace marnow::json
