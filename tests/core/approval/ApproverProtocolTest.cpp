#include "core/approval/ApproverProtocol.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "core/crypto/Hex.hpp"
#include "core/json/JSON.hpp"
#include "tests/core/approval/HashSignatureChecker.hpp"

namespace marnow {
namespace {

using test::hashSignature;
using test::HashSignatureChecker;

const std::string kSha(64, 'c');
// Has the required form of 64 lower-case hex digits. Using both digits and letters means that a
// lost leading zero or a changed case would show in comparisons.
const std::string kNonce = std::string(32, '0') + std::string(32, 'f');

// The signer's result is optional because signing may fail; this one always succeeds. The refusal
// test passes a signer that returns nothing instead.
std::optional<std::string> signByHash(std::string_view message) {
    return hashSignature(message);
}

// A label has 1 to 64 bytes, and a leading dot is refused while a leading hyphen or a trailing dot
// is fine. Spaces, slashes, tabs and non-ASCII bytes are refused wherever they appear.
TEST(ApproverRequest, LabelRule) {
    const struct {
        std::string label;
        bool valid;
    } cases[] = {
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {".hidden", false},
        {"-leading-hyphen", true},
        {"com.example_job-2", true},
        {"has space", false},
        {"has/slash", false},
        {"caf\xC3\xA9", false},
        {"tab\t", false},
        {"trailing.", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ApproverRequest::isValidLabel(c.label), c.valid) << c.label;
    }
}

// Key order is free but the set of keys is not: a check must not carry a sha256, a spend must, and
// a nonce is refused here because it belongs to the challenged form. The operation name is
// case-sensitive, and the label rule applies while parsing.
TEST(ApproverRequest, ParsesExactlyTheKeysOfEachKind) {
    EXPECT_EQ(ApproverRequest::parse(R"({"op":"check","label":"job"})"), ApproverRequest::check("job"));
    EXPECT_EQ(ApproverRequest::parse(R"({"sha256":")" + kSha + R"(","op":"spend","label":"job"})"),
              ApproverRequest::spend("job", kSha));
    const std::string refused[] = {
        R"({"op":"check","label":"job","sha256":")" + kSha + "\"}",
        R"({"op":"spend","label":"job"})",
        R"({"op":"spend","label":"job","sha256":")" + std::string(64, 'C') + "\"}",
        R"({"op":"spend","label":"job","sha256":")" + std::string(63, 'c') + "\"}",
        R"({"op":"spend","label":"job","sha256":")" + kSha + R"(","x":1})",
        R"({"op":"check","label":"job","nonce":")" + kNonce + "\"}",
        R"({"op":"CHECK","label":"job"})",
        R"({"op":"approve","label":"job"})",
        R"({"op":1,"label":"job"})",
        R"({"op":"check","label":".job"})",
        R"({"op":"check"})",
        R"({"label":"job"})",
        R"(["check","job"])",
        "not json",
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(ApproverRequest::parse(text)) << text;
    }
}

TEST(ApproverRequest, ReadsAtMost1024Bytes) {
    const std::string body = R"({"op":"check","label":"job"})";
    // Trailing blanks keep the JSON valid, so the length alone decides. They count towards the
    // limit: 1024 bytes parse and 1025 do not, in both forms.
    const std::string exact = body + std::string(1024 - body.size(), ' ');
    EXPECT_TRUE(ApproverRequest::parse(exact));
    EXPECT_FALSE(ApproverRequest::parse(exact + " "));
    const std::string challenged = R"({"nonce":")" + kNonce + R"(","op":"check","label":"job"})";
    EXPECT_TRUE(ApproverRequest::parseChallenged(challenged + std::string(1024 - challenged.size(), ' ')));
    EXPECT_FALSE(ApproverRequest::parseChallenged(challenged + std::string(1025 - challenged.size(), ' ')));
}

// The nonce is returned beside the request and not as part of it, so the request equals one built
// without a nonce. It must have exactly 64 lower-case hex digits: dropping one or using capitals
// refuses the message, as does a missing nonce.
TEST(ApproverRequest, ChallengedFormCarriesAFreshLowerCaseNonce) {
    const auto parsed = ApproverRequest::parseChallenged(R"({"label":"job","nonce":")" + kNonce +
                                                         R"(","op":"spend","sha256":")" + kSha + "\"}");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, ApproverRequest::spend("job", kSha));
    EXPECT_EQ(parsed->second, kNonce);

    const std::string refused[] = {
        R"({"label":"job","nonce":")" + kNonce.substr(1) + R"(","op":"check"})",
        R"({"label":"job","nonce":")" + std::string(64, 'F') + R"(","op":"check"})",
        R"({"label":"job","op":"check"})",
        R"({"label":"job","nonce":")" + kNonce + R"(","op":"check","extra":"x"})",
        R"({"label":"job","nonce":")" + kNonce + R"(","op":"spend"})",
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(ApproverRequest::parseChallenged(text)) << text;
    }
}

// The sha256 field exists only for a spend; a check leaves it out and does not send an empty
// value.
TEST(ApproverRequest, FieldsOfEachKind) {
    using Fields = std::map<std::string, std::string>;
    EXPECT_EQ(ApproverRequest::check("job").fields(), (Fields{{"label", "job"}, {"op", "check"}}));
    EXPECT_EQ(ApproverRequest::spend("job", kSha).fields(),
              (Fields{{"label", "job"}, {"op", "spend"}, {"sha256", kSha}}));
}

// The verdict decides whether the token is written. With a verdict, a missing token appears as
// null; without one, the token is left out even when set, as in the third case. Spent appears
// whenever it has a value, including false. A refusal is a HOLD without a token.
TEST(ApproverReply, EncodedWritesVerdictAndTokenTogetherAndSpentWhenPresent) {
    const struct {
        ApproverReply reply;
        const char* line;
    } cases[] = {
        {{ApproverVerdict::proceed, std::nullopt, std::nullopt, {}},
         R"({"reasons":[],"token":null,"verdict":"PROCEED"})"},
        {{ApproverVerdict::owner, "tok/1", std::nullopt, {"a"}},
         R"({"reasons":["a"],"token":"tok/1","verdict":"OWNER"})"},
        {{std::nullopt, "tok", true, {}}, R"({"reasons":[],"spent":true})"},
        {{std::nullopt, std::nullopt, false, {}}, R"({"reasons":[],"spent":false})"},
        {ApproverReply::refused("rate limit"), R"({"reasons":["rate limit"],"token":null,"verdict":"HOLD"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.encoded(), std::string(c.line) + "\n");
    }
}

TEST(ApproverReply, EncodedKeepsTwentyReasonsOfFiveHundredCharacters) {
    ApproverReply reply;
    for (int i = 0; i < 25; ++i) {
        reply.reasons.push_back("r" + std::to_string(i));
    }
    // 600 user-perceived characters, each an "e" with a combining acute
    // accent (three bytes): the cut falls between characters, not bytes.
    std::string accented;
    for (int i = 0; i < 600; ++i) {
        accented += "e\xCC\x81";
    }
    reply.reasons[0] = accented;
    const JSONValue written = json::parse(reply.encoded()).value();
    const auto& reasons = written.find("reasons")->asArray();
    ASSERT_EQ(reasons.size(), 20u);
    // The limit of 500 counts the accented letter as one character, and each takes three bytes, so
    // 1500 bytes remain. Counting bytes or code points would cut the text shorter.
    EXPECT_EQ(reasons[0].asString(), accented.substr(0, 1500));
    EXPECT_EQ(reasons[19].asString(), "r19");
}

TEST(ApproverReply, SignedLineRoundTripsThroughVerification) {
    const HashSignatureChecker checker;
    const ApproverReply reply{ApproverVerdict::proceed, "token-text", true, {"looks fine"}};
    const auto request = ApproverRequest::spend("job", kSha);
    const std::string line = reply.encodedSigned(kNonce, request, signByHash);
    // The newline ends the line on the wire and is removed before comparing, since it is not part
    // of the canonical JSON.
    ASSERT_EQ(line.back(), '\n');
    const std::string body = line.substr(0, line.size() - 1);

    const JSONValue object = json::parse(body).value();
    JSONValue unsignedObject = object;
    unsignedObject.asObject().erase("sig");
    // Two hex digits stand for each byte, so 128 digits are a signature of 64 bytes.
    EXPECT_EQ(object.find("sig")->asString().size(), 128u);
    EXPECT_EQ(body, json::canonical(object));
    // The request is repeated as a nested object with the same fields it was sent with, which lets
    // the verifier compare it with its own question.
    EXPECT_EQ(json::canonical(*object.find("request")),
              R"({"label":"job","op":"spend","sha256":")" + kSha + "\"}");
    EXPECT_EQ(ApproverReply::verifySigned(body, kNonce, request, checker), reply);

    // Any key order and spacing verifies: the canonical form is signed.
    std::string spaced = json::write(object, json::kFileStyle);
    EXPECT_EQ(ApproverReply::verifySigned(spaced, kNonce, request, checker), reply);
    // Upper-case signature digits are read too.
    JSONValue upper = object;
    std::string sig = upper.find("sig")->asString();
    for (char& c : sig) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char may hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    upper.asObject()["sig"] = sig;
    EXPECT_EQ(ApproverReply::verifySigned(json::canonical(upper), kNonce, request, checker), reply);
}

TEST(ApproverReply, VerificationRefusesAnythingNotBoundToTheQuestion) {
    const HashSignatureChecker checker;
    const auto request = ApproverRequest::spend("job", kSha);
    const ApproverReply reply{ApproverVerdict::proceed, "token-text", true, {"ok"}};
    const std::string line = reply.encodedSigned(kNonce, request, signByHash);
    const JSONValue good = json::parse(line).value();
    const std::string otherNonce = std::string(63, '1') + "2";

    // With resign set, the signature is made again over the edited object, so a refusal must come
    // from the nonce or request not matching. Without it the old signature stays, and the edit
    // itself must be noticed.
    const auto edited = [&](const std::function<void(JSONValue::Object&)>& edit, bool resign) {
        JSONValue value = good;
        edit(value.asObject());
        if (resign) {
            // The signature does not cover itself, so it has to go before the text is hashed.
            // Removing it also lets the later emplace store the new one, as an existing key would
            // be kept.
            value.asObject().erase("sig");
            std::string message(ApproverReply::replyPrefix);
            message += json::canonical(value);
            value.asObject().emplace("sig", hex::encode(hashSignature(message)));
        }
        return json::canonical(value);
    };
    const struct {
        const char* what;
        std::string data;
    } cases[] = {
        {"signed for another nonce", edited([&](auto& o) { o["nonce"] = otherNonce; }, true)},
        {"request with an extra key",
         edited([](auto& o) { o["request"].asObject().emplace("x", "y"); }, true)},
        {"request for another label",
         edited([](auto& o) { o["request"].asObject()["label"] = "other"; }, true)},
        {"request with a number", edited([](auto& o) { o["request"].asObject()["label"] = 1; }, true)},
        {"check instead of spend", edited([](auto& o) { o["request"].asObject()["op"] = "check"; }, true)},
        {"no request", edited([](auto& o) { o.erase("request"); }, true)},
        {"sig of 127 digits", edited([](auto& o) { o["sig"] = o["sig"].asString().substr(1); }, false)},
        {"sig of 129 digits", edited([](auto& o) { o["sig"] = o["sig"].asString() + "0"; }, false)},
        {"sig not hex", edited([](auto& o) { o["sig"] = "g" + o["sig"].asString().substr(1); }, false)},
        {"sig a number", edited([](auto& o) { o["sig"] = 5; }, false)},
        {"no sig", edited([](auto& o) { o.erase("sig"); }, false)},
        {"spent changed", edited([](auto& o) { o["spent"] = false; }, false)},
        {"reason changed", edited([](auto& o) { o["reasons"].asArray()[0] = "oK"; }, false)},
        {"verdict changed", edited([](auto& o) { o["verdict"] = "OWNER"; }, false)},
        {"token changed", edited([](auto& o) { o["token"] = "token-texT"; }, false)},
        {"key added", edited([](auto& o) { o["extra"] = true; }, false)},
        {"not an object", "[]"},
        {"not JSON", "{\"sig\":"},
        {"unsigned line",
         reply.encodedSigned(kNonce, request, [](std::string_view) { return std::nullopt; })},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ApproverReply::verifySigned(c.data, kNonce, request, checker)) << c.what;
    }
    // The reply is intact here and the question differs: first another request, then another
    // nonce. Either mismatch is enough to refuse it.
    EXPECT_FALSE(ApproverReply::verifySigned(line, kNonce, ApproverRequest::check("job"), checker));
    EXPECT_FALSE(ApproverReply::verifySigned(line, otherNonce, request, checker));

    // A signed line of exactly 65536 bytes verifies; one byte more does not.
    const auto padded = [&](std::size_t padding) {
        return edited([&](auto& o) { o["padding"] = std::string(padding, 'x'); }, true);
    };
    // Signature length does not depend on the content, so the size with empty padding gives the
    // exact fill: each further 'x' adds one byte.
    const std::size_t fill = 65536 - padded(0).size();
    ASSERT_EQ(padded(fill).size(), 65536u);
    EXPECT_TRUE(ApproverReply::verifySigned(padded(fill), kNonce, request, checker));
    EXPECT_FALSE(ApproverReply::verifySigned(padded(fill + 1), kNonce, request, checker));
}

TEST(ApproverReply, UnknownShapesOfSignedValuesReadAsAbsent) {
    const HashSignatureChecker checker;
    const auto request = ApproverRequest::check("job");
    // Builds the signed line by hand because encodedSigned cannot write values of the wrong type.
    // The nonce and request must be added before hashing and the signature after it, matching the
    // text the verifier rebuilds.
    const auto signedLine = [&](JSONValue::Object object) {
        object.emplace("nonce", kNonce);
        object.emplace("request", JSONValue::object({{"label", "job"}, {"op", "check"}}));
        std::string message(ApproverReply::replyPrefix);
        message += json::canonical(JSONValue(object));
        object.emplace("sig", hex::encode(hashSignature(message)));
        return json::canonical(JSONValue(std::move(object)));
    };
    const auto reply = ApproverReply::verifySigned(signedLine({{"verdict", "proceed"},
                                                               {"token", 7},
                                                               {"spent", "yes"},
                                                               {"reasons", JSONValue::array({"a", 1})}}),
                                                   kNonce, request, checker);
    ASSERT_TRUE(reply);
    // The signature holds, so the reply is accepted, but each unusable value reads as absent: a
    // lower-case verdict, a numeric token and a textual spent flag. One number among the reasons
    // discards the whole list, including the valid "a".
    EXPECT_EQ(*reply, ApproverReply{});

    // No reason limits on reading.
    JSONValue::Array many;
    for (int i = 0; i < 25; ++i) {
        many.emplace_back(std::string(600, 'r'));
    }
    // Limits of 20 reasons and 500 characters apply only when writing. These 25 reasons of 600
    // bytes come back whole, and at about 15 KB the line is well under the size cap.
    const auto long_ = ApproverReply::verifySigned(signedLine({{"reasons", many}}), kNonce, request, checker);
    ASSERT_TRUE(long_);
    EXPECT_EQ(long_->reasons.size(), 25u);
    EXPECT_EQ(long_->reasons[0].size(), 600u);
}

// Case and surrounding blanks matter: the raw value is compared as it stands, without trimming or
// folding, and an unknown text gives no verdict instead of a default.
TEST(ApproverVerdict, RawValuesAreExact) {
    EXPECT_EQ(fromRawValue<ApproverVerdict>("PROCEED"), ApproverVerdict::proceed);
    EXPECT_EQ(fromRawValue<ApproverVerdict>("HOLD"), ApproverVerdict::hold);
    EXPECT_EQ(fromRawValue<ApproverVerdict>("OWNER"), ApproverVerdict::owner);
    for (const char* text : {"proceed", " HOLD", "OWNER ", ""}) {
        EXPECT_FALSE(fromRawValue<ApproverVerdict>(text)) << text;
    }
}

}  // namespace
}  // namespace marnow
