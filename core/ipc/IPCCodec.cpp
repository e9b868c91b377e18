/*
 * Checks one line of JSON and turns it into a typed request, or into the error of the first check
 * that fails. parse goes from cheap, general tests to specific ones: size, JSON form, key names,
 * the required v, id and verb, and then the fields whose validity depends on the verb. It returns
 * at the first problem, so the order of the checks decides which message a client sees. No state
 * is kept between calls.
 */
#include "core/ipc/IPCCodec.hpp"

#include <array>
#include <string>

#include "core/json/JSON.hpp"
#include "core/text/LeadingCharacters.hpp"

namespace marnow::IPCCodec {
namespace {

// A new request field needs an entry here as well as its own check in parse; otherwise it is
// refused as unknown.
constexpr std::array<std::string_view, 8> kAllowedKeys = {"v",    "id",    "verb",   "label",
                                                          "kill", "force", "stream", "lines"};

constexpr std::size_t kUnknownKeyShownCharacters = 40;

// Compares explicit ranges, so the result does not depend on the locale and bytes of multi-byte
// characters are refused.
bool isAsciiLetterOrDigit(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isAllowedKey(std::string_view key) noexcept {
    for (const std::string_view allowed : kAllowedKeys) {
        if (key == allowed) {
            return true;
        }
    }
    return false;
}

IPCError bad(std::string message) {
    return IPCError(IPCErrorCode::badRequest, std::move(message));
}

}  // namespace

// The first character has a narrower set than the rest: "a.b-c" passes, while ".a" and "-a" fail.
// RootJobSpec::validate applies the same rule, so a change here also alters which root jobs are
// accepted.
bool isValidLabel(std::string_view label) noexcept {
    if (label.empty() || label.size() > maxLabelLength) {
        return false;
    }
    if (!isAsciiLetterOrDigit(label.front()) && label.front() != '_') {
        return false;
    }
    for (const char c : label.substr(1)) {
        if (!isAsciiLetterOrDigit(c) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

// Unlike a label, an id may begin with '.' or '-'.
bool isValidId(std::string_view id) noexcept {
    if (id.empty() || id.size() > maxIdLength) {
        return false;
    }
    for (const char c : id) {
        if (!isAsciiLetterOrDigit(c) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

IPCParseResult parse(std::string_view line) {
    // Runs before decoding, so an oversized line is never parsed. Exactly 4096 bytes is still
    // accepted.
    if (line.size() > maxRequestBytes) {
        return IPCError(IPCErrorCode::tooLarge, "request is " + std::to_string(line.size()) +
                                                    " bytes; the limit is " +
                                                    std::to_string(maxRequestBytes));
    }
    if (line.empty()) {
        return bad("empty request");
    }
    const json::ParseResult decoded = json::parse(line);
    if (!decoded.ok() || !decoded.value().isObject()) {
        return bad("request is not a JSON object");
    }
    // Refers into decoded, which has to stay alive while the fields are read.
    const JSONValue::Object& object = decoded.value().asObject();

    // The object's keys are already in ascending byte order, which is the
    // order of their code points.
    for (const auto& [key, value] : object) {
        // Unknown keys are reported before missing ones: {"foo":1} is answered with the unknown
        // field, not with the absent v.
        if (!isAllowedKey(key)) {
            return bad("unknown field '" + leadingCharacters(key, kUnknownKeyShownCharacters) + "'");
        }
    }

    const JSONValue* v = decoded.value().find("v");
    // The string "1" fails here, since only an integer is accepted. The message spells the number
    // out, so it must change together with protocolVersion.
    if (v == nullptr || v->ifInt() == nullptr || *v->ifInt() != protocolVersion) {
        return bad("v must be 1");
    }
    const JSONValue* id = decoded.value().find("id");
    if (id == nullptr || !id->isString() || !isValidId(id->asString())) {
        return bad("id must be 1-64 chars of letters, digits, '.', '_' or '-'");
    }
    const JSONValue* verbValue = decoded.value().find("verb");
    // A missing verb, one that is not a string and an unknown word all end up as nullopt and share
    // one message.
    const std::optional<IPCVerb> verb = (verbValue != nullptr && verbValue->isString())
                                            ? fromRawValue<IPCVerb>(verbValue->asString())
                                            : std::nullopt;
    if (!verb) {
        return bad("verb is missing or unknown");
    }

    // Optional fields whose key is absent keep the values that IPCRequest starts with.
    IPCRequest request;
    request.id = id->asString();
    request.verb = *verb;
    const std::string verbWord(rawValue(*verb));

    if (const JSONValue* label = decoded.value().find("label"); label != nullptr) {
        if (!ipcVerbNeedsLabel(*verb)) {
            return bad("verb " + verbWord + " takes no label");
        }
        if (!label->isString()) {
            return bad("label must be a string");
        }
        if (!isValidLabel(label->asString())) {
            return bad("label is not a valid job label");
        }
        request.label = label->asString();
    } else if (ipcVerbNeedsLabel(*verb)) {
        return bad("verb " + verbWord + " needs a label");
    }

    if (const JSONValue* kill = decoded.value().find("kill"); kill != nullptr) {
        // Presence alone counts: "kill": false is refused for other verbs too.
        if (*verb != IPCVerb::kickstart) {
            return bad("kill applies to kickstart only");
        }
        if (!kill->isBool()) {
            return bad("kill must be a boolean");
        }
        request.kill = kill->asBool();
    }
    if (const JSONValue* force = decoded.value().find("force"); force != nullptr) {
        if (*verb != IPCVerb::enable) {
            return bad("force applies to enable only");
        }
        if (!force->isBool()) {
            return bad("force must be a boolean");
        }
        request.force = force->asBool();
    }
    if (const JSONValue* stream = decoded.value().find("stream"); stream != nullptr) {
        if (*verb != IPCVerb::tail) {
            return bad("stream applies to tail only");
        }
        // A value that is not a string is treated like an unknown word, so both get the same
        // message.
        const std::optional<IPCLogStream> word =
            stream->isString() ? fromRawValue<IPCLogStream>(stream->asString()) : std::nullopt;
        if (!word) {
            return bad("stream must be stdout or stderr");
        }
        request.stream = *word;
    }
    if (const JSONValue* lines = decoded.value().find("lines"); lines != nullptr) {
        if (*verb != IPCVerb::tail) {
            return bad("lines applies to tail only");
        }
        const std::int64_t* count = lines->ifInt();
        // The null test comes first because the other two dereference count. Both ends of the
        // range are allowed, and the upper one is written out in the message, so it must follow
        // maxTailLines.
        if (count == nullptr || *count < 1 || *count > IPCRequest::maxTailLines) {
            return bad("lines must be an integer from 1 to 500");
        }
        request.lines = *count;
    }
    return request;
}

}  // namespace marnow::IPCCodec
