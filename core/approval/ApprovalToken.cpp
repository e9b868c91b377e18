/*
 * Turns the bytes of a token file into an ApprovalToken and back, and decides whether such a token
 * approves a given label and file hash. signedMembers() is the shared root: canonical() puts the
 * prefix before its JSON to get the signed text, and fileBytes() adds sig to the same members, so
 * the two cannot drift apart. parse() checks only shape and ranges, so a token it returns grants
 * nothing until check() has passed it. No state is kept here: the caller supplies the clock, the
 * used nonces and the checker.
 */
#include "core/approval/ApprovalToken.hpp"

#include "core/approval/ConstantTimeEqual.hpp"
#include "core/approval/JSONNumbers.hpp"
#include "core/crypto/Hex.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace marnow {
namespace {

// The pointer aims into object, so it is good only while the parsed JSON lives. A missing key and
// a value of another type both give null.
const std::string* stringMember(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    return value != nullptr ? value->ifString() : nullptr;
}

std::optional<std::int64_t> timeMember(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    const auto number = wholeNumber(*value);
    // With both times held between 0 and maxTime, the subtractions in check() cannot overflow for
    // a parsed token; the overflow tests there matter for tokens built directly in code.
    if (!number || *number < 0 || *number > ApprovalTokens::maxTime) {
        return std::nullopt;
    }
    return number;
}

std::optional<std::vector<std::string>> stringArrayMember(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    const JSONValue::Array* array = value != nullptr ? value->ifArray() : nullptr;
    if (array == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const JSONValue& element : *array) {
        const std::string* text = element.ifString();
        // One element that is not a string rejects the whole array, because skipping it would
        // change the list that goes into the signed text.
        if (text == nullptr) {
            return std::nullopt;
        }
        out.push_back(*text);
    }
    return out;
}

// The token's members without sig, as the approver signs them.
JSONValue::Object signedMembers(const ApprovalToken& token) {
    JSONValue::Array families;
    families.reserve(token.families.size());
    for (const std::string& family : token.families) {
        families.emplace_back(family);
    }
    // Each member put here is covered by the signature, so adding, renaming or dropping one
    // changes the signed text and makes signatures over the old text fail.
    JSONValue::Object object;
    object.emplace("label", token.label);
    object.emplace("sha256", token.sha256);
    object.emplace("minted_at", static_cast<long long>(token.mintedAt));
    object.emplace("expires_at", static_cast<long long>(token.expiresAt));
    object.emplace("nonce", token.nonce);
    object.emplace("run", token.run);
    object.emplace("tier", token.tier);
    object.emplace("families", std::move(families));
    return object;
}

}  // namespace

std::string ApprovalTokenDecision::describe() const {
    std::string out = isValid() ? "valid(nonce: " : "refused(";
    json::appendQuoted(out, text_);
    out += ')';
    return out;
}

std::optional<ApprovalToken> ApprovalTokens::parse(std::string_view bytes) {
    if (bytes.size() > maxBytes) {
        return std::nullopt;  // never read as JSON
    }
    const json::ParseResult parsed = json::parse(bytes);
    if (!parsed || !parsed.value().isObject()) {
        return std::nullopt;
    }
    const JSONValue& object = parsed.value();

    const std::string* label = stringMember(object, "label");
    const std::string* sha256 = stringMember(object, "sha256");
    const auto mintedAt = timeMember(object, "minted_at");
    const auto expiresAt = timeMember(object, "expires_at");
    const std::string* nonce = stringMember(object, "nonce");
    const std::string* run = stringMember(object, "run");
    const std::string* tier = stringMember(object, "tier");
    auto families = stringArrayMember(object, "families");
    const std::string* sig = stringMember(object, "sig");
    // The test on families looks at the optional, not the list, so an empty array passes while a
    // missing or mixed one fails. Capping sig before it is decoded limits the signature to 128
    // bytes.
    if (label == nullptr || sha256 == nullptr || !LedgerHash::isSha256Hex(*sha256) || !mintedAt ||
        !expiresAt || nonce == nullptr || nonce->empty() || nonce->size() > maxNonceBytes || run == nullptr ||
        tier == nullptr || !families || sig == nullptr || sig->size() > maxSignatureHexDigits) {
        return std::nullopt;
    }
    auto signature = hex::decodeLower(*sig);
    if (!signature || signature->empty()) {
        return std::nullopt;
    }
    // The strings are copied because they still belong to parsed, which ends with this call. The
    // values must follow the field order of ApprovalToken: swapping two neighbours of the same
    // type would still compile.
    return ApprovalToken{*label,
                         *sha256,
                         *mintedAt,
                         *expiresAt,
                         *nonce,
                         *run,
                         *tier,
                         std::move(*families),
                         std::move(*signature)};
}

std::string ApprovalTokens::canonical(const ApprovalToken& token) {
    std::string out(prefix);
    out += json::canonical(JSONValue(signedMembers(token)));
    return out;
}

std::string ApprovalTokens::fileBytes(const ApprovalToken& token) {
    JSONValue::Object object = signedMembers(token);
    object.emplace("sig", hex::encode(token.signature));
    return json::canonical(JSONValue(std::move(object)));
}

ApprovalTokenDecision ApprovalTokens::check(const ApprovalToken& token, std::string_view label,
                                            std::string_view fileSha256, std::int64_t now,
                                            const std::set<std::string>& used,
                                            const ApprovalSignatureChecker& checker) {
    // Both comparisons always run, so the time taken does not tell which one
    // failed or where.
    const bool sameLabel = constantTimeEqual(token.label, label);
    const bool sameBytes = constantTimeEqual(token.sha256, fileSha256);
    if (!(sameLabel && sameBytes)) {
        return ApprovalTokenDecision::refused(std::string(refusedOtherFile));
    }
    // The expiry second itself is already too late: with expiresAt 1000, a now of 999 goes on and
    // 1000 is refused.
    if (now >= token.expiresAt) {
        return ApprovalTokenDecision::refused(std::string(refusedExpired));
    }
    std::int64_t lifetime = 0;
    std::int64_t earliest = 0;
    // The overflow tests come first in the chain, so a wrapped result is never compared. A token
    // minted at 1000 and expiring at 87460 has a lifetime of 86460, the longest allowed, and is
    // let through from now = 940 on, 60 seconds before it was minted.
    if (__builtin_sub_overflow(token.expiresAt, token.mintedAt, &lifetime) ||
        __builtin_sub_overflow(token.mintedAt, skewSeconds, &earliest) || lifetime < 1 ||
        lifetime > maxLifetimeSeconds || now < earliest) {
        return ApprovalTokenDecision::refused(std::string(refusedWindow));
    }
    // The message is rebuilt from the token's fields, so the signature is tested against the very
    // values compared above.
    if (!checker.verify(token.signature, canonical(token))) {
        return ApprovalTokenDecision::refused(std::string(refusedSignature));
    }
    // Looked up only once the signature holds, so the answer that a token was already used is
    // given solely for one the approver signed.
    if (used.count(token.nonce) != 0) {
        return ApprovalTokenDecision::refused(std::string(refusedUsed));
    }
    return ApprovalTokenDecision::valid(token.nonce);
}

std::optional<std::string> ApprovalTokens::publicKey(std::string_view hex) {
    // Surrounding blanks or a line feed make the length differ from 64 and are refused, not
    // trimmed. Whether the 32 bytes form a usable key is not tested here.
    if (hex.size() != 64) {
        return std::nullopt;
    }
    auto key = hex::decodeLower(hex);
    if (!key || key->size() != 32) {
        return std::nullopt;
    }
    return key;
}

}  // namespace marnow
