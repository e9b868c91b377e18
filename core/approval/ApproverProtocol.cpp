/*
 * Converts the requests and replies of the approver exchange to and from JSON and ties each signed
 * reply to the request it answers. parseChallenged() splits a line into its nonce and a plain
 * request, which parse() judges; encodedSigned() puts that nonce and the request's fields into the
 * reply and signs the canonical text. verifySigned() compares nonce and request, takes sig out,
 * rebuilds the text and reads the verdict and the rest only after the signature has verified.
 * fields() feeds both ends, so a change to it must reach both together.
 */
#include "core/approval/ApproverProtocol.hpp"

#include "core/approval/ConstantTimeEqual.hpp"
#include "core/crypto/Hex.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "core/text/LeadingCharacters.hpp"

namespace marnow {
namespace {

constexpr std::size_t kNonceHexDigits = 64;

// The nonce is echoed and later compared as text, not as bytes, so only one spelling of it is let
// in.
bool isLowerHexNonce(std::string_view text) noexcept {
    return text.size() == kNonceHexDigits && hex::isLowerHex(text);
}

JSONValue::Object fieldsObject(const ApproverRequest& request) {
    JSONValue::Object object;
    // fields() returns a temporary map, which the loop keeps alive until it ends.
    for (auto& [key, value] : request.fields()) {
        object.emplace(key, value);
    }
    return object;
}

// The reply object shared by the unsigned and the signed line.
JSONValue::Object replyObject(const ApproverReply& reply) {
    JSONValue::Array reasons;
    // The limits are applied before anything is signed, so the signature covers the shortened
    // reasons. With 25 reasons, i stops at 20 and the last five are dropped.
    for (std::size_t i = 0; i < reply.reasons.size() && i < ApproverReply::maxReasons; ++i) {
        reasons.emplace_back(leadingCharacters(reply.reasons[i], ApproverReply::maxReasonCharacters));
    }
    JSONValue::Object object;
    object.emplace("reasons", std::move(reasons));
    if (reply.verdict) {
        object.emplace("verdict", rawValue(*reply.verdict));
        // The null written for a missing token is not a string, so verifySigned() reads it back as
        // no token.
        object.emplace("token", reply.token ? JSONValue(*reply.token) : JSONValue::null());
    }
    if (reply.spent) {
        object.emplace("spent", *reply.spent);
    }
    return object;
}

// Digit values run from 0 to 15, so -1 cannot be mistaken for one and the caller needs only a sign
// test.
int anyCaseDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<std::string> decodeAnyCaseHex(std::string_view text) {
    // Two digits make one byte. An even length also keeps text[i + 1] in range in the loop below.
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = anyCaseDigitValue(text[i]);
        const int low = anyCaseDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // For "4f", high is 4 and low is 15, which gives 64 + 15 = 79, the byte 0x4f.
        out.push_back(static_cast<char>((high << 4) | low));
    }
    return out;
}

// True when `value` is an object of string values equal to `fields`.
bool matchesFields(const JSONValue& value, const std::map<std::string, std::string>& fields) {
    const JSONValue::Object* object = value.ifObject();
    // Equal sizes leave no room for an extra key and keep expected from running past the end of
    // fields in the loop.
    if (object == nullptr || object->size() != fields.size()) {
        return false;
    }
    // Both maps are walked in step, which relies on the JSON object giving its keys in the same
    // sorted order as the std::map.
    auto expected = fields.begin();
    for (const auto& [key, member] : *object) {
        const std::string* text = member.ifString();
        if (text == nullptr || key != expected->first || *text != expected->second) {
            return false;
        }
        ++expected;
    }
    return true;
}

}  // namespace

std::map<std::string, std::string> ApproverRequest::fields() const {
    std::map<std::string, std::string> out;
    out.emplace("op", kind_ == Kind::check ? "check" : "spend");
    out.emplace("label", label_);
    // A check thus has two fields and a spend three, the same counts that parse() demands.
    if (kind_ == Kind::spend) {
        out.emplace("sha256", sha256_);
    }
    return out;
}

bool ApproverRequest::isValidLabel(std::string_view label) noexcept {
    // The empty test must come first, because front() needs at least one character. The dot rule
    // turns away "." and ".." as well as ".a", while "a.b" passes.
    if (label.empty() || label.size() > maxLabelLength || label.front() == '.') {
        return false;
    }
    for (const char c : label) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        if (!allowed) {
            return false;  // a non-ASCII byte included: only ASCII scalars are allowed
        }
    }
    return true;
}

std::optional<ApproverRequest> ApproverRequest::parse(std::string_view bytes) {
    if (bytes.size() > maxBytes) {
        return std::nullopt;
    }
    const json::ParseResult parsed = json::parse(bytes);
    const JSONValue::Object* object = parsed ? parsed.value().ifObject() : nullptr;
    if (object == nullptr) {
        return std::nullopt;
    }
    const JSONValue* op = parsed.value().find("op");
    const JSONValue* label = parsed.value().find("label");
    if (op == nullptr || !op->isString() || label == nullptr || !label->isString() ||
        !isValidLabel(label->asString())) {
        return std::nullopt;
    }
    // The member count is what shuts out unknown keys: op and label were found, so a size of 2
    // leaves room for nothing else. A check that also carries sha256 has size 3 and is refused.
    if (op->asString() == "check" && object->size() == 2) {
        return check(label->asString());
    }
    if (op->asString() == "spend" && object->size() == 3) {
        const JSONValue* sha256 = parsed.value().find("sha256");
        if (sha256 != nullptr && sha256->isString() && LedgerHash::isSha256Hex(sha256->asString())) {
            return spend(label->asString(), sha256->asString());
        }
    }
    return std::nullopt;
}

std::optional<std::pair<ApproverRequest, std::string>> ApproverRequest::parseChallenged(
    std::string_view bytes) {
    if (bytes.size() > maxBytes) {
        return std::nullopt;
    }
    json::ParseResult parsed = json::parse(bytes);
    if (!parsed || !parsed.value().isObject()) {
        return std::nullopt;
    }
    JSONValue object = std::move(parsed).value();
    const JSONValue* nonceValue = object.find("nonce");
    if (nonceValue == nullptr || !nonceValue->isString() || !isLowerHexNonce(nonceValue->asString())) {
        return std::nullopt;
    }
    // Copied before the erase below, which destroys the value nonceValue points to.
    std::string nonce = nonceValue->asString();
    object.asObject().erase("nonce");
    // parse() counts members, so the nonce must be gone by now: a challenged check has three and
    // would match no kind. Writing the object out and parsing it again leaves parse() as the one
    // judge of what a request is.
    auto request = parse(json::canonical(object));
    if (!request) {
        return std::nullopt;
    }
    return std::make_pair(std::move(*request), std::move(nonce));
}

ApproverReply ApproverReply::refused(std::string reason) {
    return ApproverReply{ApproverVerdict::hold, std::nullopt, std::nullopt, {std::move(reason)}};
}

std::string ApproverReply::encoded() const {
    try {
        return json::canonical(JSONValue(replyObject(*this))) + "\n";
    } catch (const json::JSONWriteError&) {
        // The fallback is still a complete line with one JSON object, so the reader finds a reply
        // without a verdict instead of a broken line.
        return "{}\n";
    }
}

std::string ApproverReply::encodedSigned(std::string_view nonce, const ApproverRequest& request,
                                         const Sign& sign) const {
    JSONValue::Object object = replyObject(*this);
    // Nonce and request must be in the object before the message is built, or the signature would
    // not bind the reply to them.
    object.emplace("nonce", nonce);
    object.emplace("request", fieldsObject(request));
    JSONValue value(std::move(object));
    std::string message(replyPrefix);
    try {
        message += json::canonical(value);
    } catch (const json::JSONWriteError&) {
        // An empty result, without even a line feed, marks a reply that could not be written; sign
        // has not been called at this point.
        return std::string();
    }
    // After the message is built, sig is the one member that may be added, since verifySigned()
    // removes exactly that one to rebuild the text. If sign gives nothing, the line goes out
    // without sig and verifySigned() turns it down.
    if (const auto signature = sign(message)) {
        value.asObject().emplace("sig", hex::encode(*signature));
    }
    return json::canonical(value) + "\n";
}

std::optional<ApproverReply> ApproverReply::verifySigned(std::string_view data, std::string_view nonce,
                                                         const ApproverRequest& request,
                                                         const ApprovalSignatureChecker& checker) {
    if (data.size() > maxBytes) {
        return std::nullopt;
    }
    json::ParseResult parsed = json::parse(data);
    if (!parsed || !parsed.value().isObject()) {
        return std::nullopt;
    }
    JSONValue object = std::move(parsed).value();
    const JSONValue* sigValue = object.find("sig");
    if (sigValue == nullptr || !sigValue->isString()) {
        return std::nullopt;
    }
    const JSONValue* nonceValue = object.find("nonce");
    if (nonceValue == nullptr || !nonceValue->isString() ||
        !constantTimeEqual(nonceValue->asString(), nonce)) {
        return std::nullopt;
    }
    if (sigValue->asString().size() != signatureHexDigits) {
        return std::nullopt;
    }
    // Compared with the caller's own request, so a reply signed for another label, or for a check
    // when a spend was asked, is refused even if its nonce is right.
    const JSONValue* requestValue = object.find("request");
    if (requestValue == nullptr || !matchesFields(*requestValue, request.fields())) {
        return std::nullopt;
    }
    // sig stands outside the signed text, so its letter case cannot change the message and either
    // case is read.
    const auto signature = decodeAnyCaseHex(sigValue->asString());
    if (!signature) {
        return std::nullopt;
    }
    // sigValue dangles after this, which is why the signature was decoded into its own string
    // first. Members unknown to this code stay in the object and count as part of the signed text.
    object.asObject().erase("sig");
    std::string message(replyPrefix);
    try {
        message += json::canonical(object);
    } catch (const json::JSONWriteError&) {
        return std::nullopt;
    }
    if (!checker.verify(*signature, message)) {
        return std::nullopt;
    }

    // The fields are taken from object, the same value whose text was just verified, and not from
    // data again.
    ApproverReply reply;
    if (const JSONValue* verdict = object.find("verdict"); verdict != nullptr && verdict->isString()) {
        reply.verdict = fromRawValue<ApproverVerdict>(verdict->asString());
    }
    if (const JSONValue* token = object.find("token"); token != nullptr && token->isString()) {
        reply.token = token->asString();
    }
    if (const JSONValue* spent = object.find("spent"); spent != nullptr && spent->isBool()) {
        reply.spent = spent->asBool();
    }
    if (const JSONValue* reasons = object.find("reasons"); reasons != nullptr && reasons->isArray()) {
        std::vector<std::string> texts;
        for (const JSONValue& reason : reasons->asArray()) {
            if (!reason.isString()) {
                // One reason that is not a string empties the list, so a partly read list is never
                // passed on as if it were whole: "a" followed by 1 gives no reasons.
                texts.clear();
                break;
            }
            texts.push_back(reason.asString());
        }
        reply.reasons = std::move(texts);
    }
    return reply;
}

}  // namespace marnow
