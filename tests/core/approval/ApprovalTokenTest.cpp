/*
 * Exercises approval tokens from file bytes to decision: parsing, the canonical text that gets
 * signed, the ordered checks and the reading of public keys. A helper builds one valid token, lets
 * a test alter it and signs it last, so each case differs from the valid one in a single known
 * respect. Parser tests edit the JSON form of that token, while decision tests pass the token to
 * the check with a label, a hash, a time, a set of spent nonces and a checker matching the
 * helper's hash-based signatures. Time is a constant passed as an argument, so no result depends
 * on the clock.
 */
#include "core/approval/ApprovalToken.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "core/json/JSON.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/core/approval/HashSignatureChecker.hpp"

namespace marnow {
namespace {

using test::hashSignature;
using test::HashSignatureChecker;

constexpr std::int64_t kNow = 1700000000;
const std::string kBytes = "{\"label\":\"com.example.backup\"}\n";
// Has to stay below kBytes: constants in one file are initialised from top to bottom, and hashing
// a string that is not yet constructed would be undefined behaviour.
const std::string kSha = LedgerHash::sha256Hex(kBytes);

// The default token was minted 10 s before kNow and expires 3600 s after it, a lifetime of 3610 s.
// The change runs before signing, so an altered token still carries a matching signature, and a
// refusal then comes from the altered member itself.
ApprovalToken signedToken(const std::function<void(ApprovalToken&)>& change = nullptr) {
    ApprovalToken token{"com.example.backup", kSha, kNow - 10, kNow + 3600, "nonce-1", "run-42", "LOW",
                        {"claude", "glm"},    ""};
    if (change) {
        change(token);
    }
    token.signature = hashSignature(ApprovalTokens::canonical(token));
    return token;
}

// Goes through the real file bytes, so tests edit the member names and types the writer produces.
// Calling value() throws if those bytes are not JSON, which fails the test at once.
JSONValue fileObject(const ApprovalToken& token) {
    return json::parse(ApprovalTokens::fileBytes(token)).value();
}

TEST(ApprovalTokens, ParsesTheFileTheApproverWritesAndIgnoresOtherMembers) {
    const ApprovalToken token = signedToken();
    EXPECT_EQ(ApprovalTokens::parse(ApprovalTokens::fileBytes(token)), token);

    JSONValue object = fileObject(token);
    object.asObject().emplace("comment", JSONValue::array({1, 2}));
    EXPECT_EQ(ApprovalTokens::parse(json::write(object, json::kFileStyle)), token);
}

TEST(ApprovalTokens, TheSizeCapIsInclusiveAndChecksBeforeReadingJSON) {
    JSONValue object = fileObject(signedToken());
    object.asObject().emplace("padding", "");
    // Measured with the padding member present but empty, so its key and quotes are already
    // counted. Each 'x' then adds exactly one byte, and maxBytes - base of them land on the cap.
    const std::size_t base = json::canonical(object).size();
    object.asObject()["padding"] = std::string(ApprovalTokens::maxBytes - base, 'x');
    const std::string exact = json::canonical(object);
    // The literal pins the cap itself: a changed maxBytes would still give a text of maxBytes, but
    // no longer 65536 bytes.
    ASSERT_EQ(exact.size(), 65536u);
    EXPECT_TRUE(ApprovalTokens::parse(exact));
    // One byte of trailing white space more: still valid JSON, but too long.
    EXPECT_FALSE(ApprovalTokens::parse(exact + " "));
}

TEST(ApprovalTokens, RefusesFilesThatBreakAMemberRule) {
    const JSONValue good = fileObject(signedToken());
    struct Case {
        const char* what;
        const char* key;
        std::optional<JSONValue> value;  // nothing: the member is removed
        bool parses;
    };
    // Supplies 62 valid hex digits for the "sig not hex" case. With "zz" appended the length is an
    // even 64, so the digits and not the length cause the refusal.
    const std::string e64(64, 'e');
    std::string e128Bytes;  // 64 times U+00E9, two bytes each
    for (int i = 0; i < 64; ++i) {
        e128Bytes += "\xC3\xA9";
    }
    // Limits come in pairs, one value on the limit and one past it: 4000000000 parses and
    // 4000000001 does not. The two-byte letters show that the nonce limit counts bytes, because 65
    // letters are refused for taking 130 bytes. A whole-valued double counts as an integer, while
    // 1.5, a string or a boolean does not.
    const Case cases[] = {
        {"label missing", "label", std::nullopt, false},
        {"label number", "label", JSONValue(1), false},
        {"empty label is a string", "label", JSONValue(""), true},
        {"sha256 63 digits", "sha256", JSONValue(std::string(63, 'a')), false},
        {"sha256 upper case", "sha256", JSONValue(std::string(64, 'A')), false},
        {"sha256 65 digits", "sha256", JSONValue(std::string(65, 'a')), false},
        {"minted_at -1", "minted_at", JSONValue(-1), false},
        {"minted_at 4000000001", "minted_at", JSONValue(4000000001LL), false},
        {"minted_at 4000000000", "minted_at", JSONValue(4000000000LL), true},
        {"minted_at 0", "minted_at", JSONValue(0), true},
        {"minted_at whole double", "minted_at", JSONValue(1700000000.0), true},
        {"minted_at fraction", "minted_at", JSONValue(1.5), false},
        {"minted_at string", "minted_at", JSONValue("1700000000"), false},
        {"minted_at boolean", "minted_at", JSONValue(true), false},
        {"expires_at missing", "expires_at", std::nullopt, false},
        {"expires_at 4000000001", "expires_at", JSONValue(4000000001LL), false},
        {"nonce empty", "nonce", JSONValue(""), false},
        {"nonce 128 bytes", "nonce", JSONValue(std::string(128, 'n')), true},
        {"nonce 129 bytes", "nonce", JSONValue(std::string(129, 'n')), false},
        {"nonce of 128 bytes in 64 letters", "nonce", JSONValue(e128Bytes), true},
        {"nonce of 130 bytes in 65 letters", "nonce", JSONValue(e128Bytes + "\xC3\xA9"), false},
        {"run missing", "run", std::nullopt, false},
        {"tier null", "tier", JSONValue::null(), false},
        {"families holds a number", "families", JSONValue::array({"glm", 3}), false},
        {"families a string", "families", JSONValue("glm"), false},
        {"families empty", "families", JSONValue::array(), true},
        {"sig empty", "sig", JSONValue(""), false},
        {"sig upper case", "sig", JSONValue(std::string(128, 'A')), false},
        {"sig odd length", "sig", JSONValue(std::string(127, 'a')), false},
        {"sig 256 digits", "sig", JSONValue(std::string(256, 'a')), true},
        {"sig 258 digits", "sig", JSONValue(std::string(258, 'a')), false},
        {"sig not hex", "sig", JSONValue(e64.substr(0, 62) + "zz"), false},
    };
    for (const Case& c : cases) {
        JSONValue object = good;
        // Erasing first serves both kinds of case: with no value the member stays missing, and
        // with one the emplace can take effect, since it would leave an existing key untouched.
        object.asObject().erase(c.key);
        if (c.value) {
            object.asObject().emplace(c.key, *c.value);
        }
        EXPECT_EQ(ApprovalTokens::parse(json::canonical(object)).has_value(), c.parses) << c.what;
    }
    // Covers input that is empty, cut short or not an object at the top level, and lastly an
    // object with a valid label but none of the other members.
    for (const char* text : {"", "[]", "\"token\"", "{", "null", "{\"label\":\"a\"}"}) {
        EXPECT_FALSE(ApprovalTokens::parse(text)) << text;
    }
}

TEST(ApprovalTokens, CanonicalTextIsThePrefixAndTheSortedCompactObjectWithoutSig) {
    // Values are chosen for what the encoding might alter. The slash and the two UTF-8 bytes of
    // the accented letter stay as they are, the quote gains a backslash, and families keep their
    // given order although the keys are sorted. The signature is filled in to show that it leaves
    // no trace in the text.
    ApprovalToken token{"team/job ü", std::string(64, 'a'), 1,         2, "n\"1", "r",
                        "HIGH",       {"glm", "claude"},    "\x01\x02"};
    EXPECT_EQ(ApprovalTokens::canonical(token),
              "marnow-approval/v1\n"
              "{\"expires_at\":2,\"families\":[\"glm\",\"claude\"],\"label\":\"team/job \xC3\xBC\","
              "\"minted_at\":1,\"nonce\":\"n\\\"1\",\"run\":\"r\",\"sha256\":\"" +
                  std::string(64, 'a') + "\",\"tier\":\"HIGH\"}");
}

// The order is file match, expiry, window, signature, spent nonce. Cases with two faults at once
// pin it: a wrong label that is also expired reports the other file, an expired token with a bad
// signature reports expiry, and a spent nonce with a bad signature reports the signature.
TEST(ApprovalTokens, CheckRunsItsTestsInOrderAndTheFirstFailureDecides) {
    const HashSignatureChecker checker;
    const std::string other = LedgerHash::sha256Hex("other bytes");
    const std::string otherFile(ApprovalTokens::refusedOtherFile);
    const std::string expired(ApprovalTokens::refusedExpired);
    const std::string window(ApprovalTokens::refusedWindow);
    const std::string signature(ApprovalTokens::refusedSignature);
    const std::string used(ApprovalTokens::refusedUsed);
    struct Case {
        const char* what;
        ApprovalToken token;
        // The defaults describe a matching, unspent check at kNow, so valid cases can stop after
        // the token. Initialisation is positional, so a case that names a refusal must spell out
        // the members before it.
        std::string label = "com.example.backup";
        std::string sha = kSha;
        std::int64_t now = kNow;
        std::set<std::string> spent = {};
        std::string refusal = "";  // empty: valid
    };
    // Flips one bit of the first signature byte after signing. The length stays the same, so only
    // the comparison with the signed text can fail.
    const auto unsignedToken = [](const std::function<void(ApprovalToken&)>& change) {
        ApprovalToken token = signedToken(change);
        token.signature[0] ^= 1;
        return token;
    };
    const Case cases[] = {
        {"good", signedToken()},
        {"another label", signedToken(), "com.example.other", kSha, kNow, {}, otherFile},
        {"other bytes of the label", signedToken(), "com.example.backup", other, kNow, {}, otherFile},
        {"label differs only in case", signedToken(), "com.example.Backup", kSha, kNow, {}, otherFile},
        {"another label, also expired", signedToken(), "com.example.other", kSha, kNow + 7200, {}, otherFile},
        {"expires now",
         signedToken([](auto& t) { t.expiresAt = kNow; }),
         "com.example.backup",
         kSha,
         kNow,
         {},
         expired},
        {"expired with a bad signature",
         unsignedToken([](auto& t) { t.expiresAt = kNow - 1; }),
         "com.example.backup",
         kSha,
         kNow,
         {},
         expired},
        {"minted 60 s ahead", signedToken([](auto& t) { t.mintedAt = kNow + 60; })},
        {"minted 61 s ahead",
         signedToken([](auto& t) { t.mintedAt = kNow + 61; }),
         "com.example.backup",
         kSha,
         kNow,
         {},
         window},
        {"lifetime 86460 s", signedToken([](auto& t) { t.expiresAt = t.mintedAt + 86460; })},
        {"lifetime 86461 s",
         signedToken([](auto& t) { t.expiresAt = t.mintedAt + 86461; }),
         "com.example.backup",
         kSha,
         kNow,
         {},
         window},
        {"lifetime 0",
         signedToken([](auto& t) { t.mintedAt = t.expiresAt = kNow + 5; }),
         "com.example.backup",
         kSha,
         kNow,
         {},
         window},
        {"negative lifetime",
         signedToken([](auto& t) {
             // Minting 20 s ahead is within the 60 s allowance and the expiry is still 10 s away,
             // so the lifetime of -10 s is the only reason left to refuse.
             t.mintedAt = kNow + 20;
             t.expiresAt = kNow + 10;
         }),
         "com.example.backup",
         kSha,
         kNow,
         {},
         window},
        {"lifetime overflows",
         signedToken([](auto& t) {
             // The lifetime would be 2^64 - 1 seconds, which does not fit in 64 signed bits. The
             // expected result is an ordinary window refusal, so the subtraction must not be
             // allowed to wrap.
             t.mintedAt = INT64_MIN;
             t.expiresAt = INT64_MAX;
         }),
         "com.example.backup",
         kSha,
         kNow,
         {},
         window},
        {"skew overflows",
         signedToken([](auto& t) {
             // Here now is INT64_MIN, the token is minted 5 s later and lives 5 s. Taking the 60 s
             // allowance off mintedAt would fall below the smallest value, and this too has to end
             // as a window refusal.
             t.mintedAt = INT64_MIN + 5;
             t.expiresAt = INT64_MIN + 10;
         }),
         "com.example.backup",
         kSha,
         INT64_MIN,
         {},
         window},
        {"window bad and signature bad",
         unsignedToken([](auto& t) { t.mintedAt = kNow + 61; }),
         "com.example.backup",
         kSha,
         kNow,
         {},
         window},
        {"bad signature", unsignedToken(nullptr), "com.example.backup", kSha, kNow, {}, signature},
        {"spent", signedToken(), "com.example.backup", kSha, kNow, {"a", "nonce-1"}, used},
        {"spent with a bad signature",
         unsignedToken(nullptr),
         "com.example.backup",
         kSha,
         kNow,
         {"nonce-1"},
         signature},
        {"another nonce spent", signedToken(), "com.example.backup", kSha, kNow, {"nonce-2"}},
    };
    for (const Case& c : cases) {
        const auto decision = ApprovalTokens::check(c.token, c.label, c.sha, c.now, c.spent, checker);
        // A valid decision carries the token's nonce, which is "nonce-1" in each accepted case
        // because none of them changes it.
        const auto expected = c.refusal.empty() ? ApprovalTokenDecision::valid("nonce-1")
                                                : ApprovalTokenDecision::refused(c.refusal);
        EXPECT_EQ(decision, expected) << c.what;
    }
}

// Each change is applied after signing and keeps the token unexpired and inside the window, so the
// check gets as far as the signature. Swapping the two families or adding an empty one also breaks
// it: both order and count are signed.
TEST(ApprovalTokens, TheSignatureCoversEverySignedMember) {
    const HashSignatureChecker checker;
    const std::function<void(ApprovalToken&)> changes[] = {
        [](auto& t) { t.mintedAt += 1; },          [](auto& t) { t.expiresAt -= 1; },
        [](auto& t) { t.nonce = "nonce-2"; },      [](auto& t) { t.run = "run-43"; },
        [](auto& t) { t.tier = "HIGH"; },          [](auto& t) { t.families = {"glm", "claude"}; },
        [](auto& t) { t.families.push_back(""); },
    };
    // The lambdas have no names, so the position in the list identifies a failing change.
    int index = 0;
    for (const auto& change : changes) {
        ApprovalToken token = signedToken();
        change(token);  // after signing
        EXPECT_EQ(ApprovalTokens::check(token, token.label, token.sha256, kNow, {}, checker),
                  ApprovalTokenDecision::refused(std::string(ApprovalTokens::refusedSignature)))
            << "change " << index++;
    }
}

TEST(ApprovalTokens, PublicKeyReadsExactly64LowerCaseDigits) {
    // The 64 digits become 32 bytes. The expected value uses the counting constructor because a
    // plain literal would end at its first zero byte. Among the refused texts, the last two have
    // the right length and fail on one character.
    const std::string key = std::string(62, '0') + "ff";
    EXPECT_EQ(ApprovalTokens::publicKey(key), std::string(31, '\0') + "\xff");
    for (const std::string& text :
         {std::string(), std::string(64, 'A'), std::string(62, 'a'), std::string(66, 'a'),
          std::string(63, 'a') + "g", std::string(63, 'a') + " "}) {
        EXPECT_FALSE(ApprovalTokens::publicKey(text)) << text;
    }
}

TEST(ApprovalTokenDecision, DescribesItsCase) {
    EXPECT_EQ(ApprovalTokenDecision::valid("n1").describe(), "valid(nonce: \"n1\")");
    EXPECT_EQ(ApprovalTokenDecision::refused("the token expired").describe(),
              "refused(\"the token expired\")");
    // The same text in both kinds must still compare unequal, so equality has to include the kind.
    EXPECT_NE(ApprovalTokenDecision::valid("x"), ApprovalTokenDecision::refused("x"));
}

}  // namespace
}  // namespace marnow
