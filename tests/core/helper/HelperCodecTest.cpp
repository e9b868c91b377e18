#include <gtest/gtest.h>

#include <string>

#include "core/crypto/Base64.hpp"
#include "core/helper/HelperCodec.hpp"
#include "core/json/JSON.hpp"

namespace marnow {
namespace {

const std::string kNonce(32, 'a');
const std::string kSha(64, 'b');
const std::string kAuth = base64::encode(std::string(32, '\x07'));
const std::string kSpec =
    R"({"label":"com.x.job","argv":["/bin/true"],"stdout":"/dev/null","stderr":"/dev/null","environment":{}})";

// A ping padded with blanks to exactly `size` bytes.
std::string paddedPing(std::size_t size) {
    std::string line = R"({"v":1,"id":"a","verb":"ping"})";
    line.insert(1, size - line.size(), ' ');
    return line;
}

// {"v":1,"id":"a","verb":<verb>} plus the given members.
std::string request(const std::string& verb, const std::string& members = "") {
    return R"({"v":1,"id":"a","verb":")" + verb + "\"" + (members.empty() ? "" : "," + members) + "}";
}

TEST(HelperCodecParse, RefusalsFollowTheOrderOfChecks) {
    struct Case {
        std::string line;
        std::string message;  // empty: the line is read
        HelperErrorCode code = HelperErrorCode::badRequest;
    };
    const std::string idRule = "id must be 1 to 64 of letters, digits, '.', '_', '-'";
    const std::string begin = "begin needs exactly one of a spec (to approve) or a label (to revoke)";
    const std::string nonceRule = "nonce must be 32 lowercase hex characters";
    const std::string authRule = "auth must be 32 bytes, base64";
    const std::string nonce = R"("nonce":")" + kNonce + "\"";
    const std::string sha = R"("sha256":")" + kSha + "\"";
    const std::string auth = R"("auth":")" + kAuth + "\"";
    const Case cases[] = {
        // 1. size, before anything else is read
        {paddedPing(16384), ""},
        {paddedPing(16385), "request is 16385 bytes; the limit is 16384", HelperErrorCode::tooLarge},
        {std::string(20000, '{'), "request is 20000 bytes; the limit is 16384", HelperErrorCode::tooLarge},
        // 2. JSON object
        {"", "not a JSON object"},
        {"[1]", "not a JSON object"},
        {R"("ping")", "not a JSON object"},
        {"ping", "not a JSON object"},
        {"{\"v\":1,\"id\":\"\xff\"}", "not a JSON object"},
        // 3. keys, before v
        {R"({"v":1,"id":"a","verb":"ping","extra":1})", "unknown field extra"},
        {R"({"v":2,"extra":1})", "unknown field extra"},
        {"{\"" + std::string(45, 'k') + "\":1}", "unknown field " + std::string(40, 'k')},
        {"{\"a\\u001b[2J\":1}", "unknown field a\\x1b[2J"},
        // 4. v
        {R"({"id":"a","verb":"ping"})", "v must be 1"},
        {R"({"v":2,"id":"a","verb":"ping"})", "v must be 1"},
        {R"({"v":"1","id":"a","verb":"ping"})", "v must be 1"},
        {R"({"v":true,"id":"a","verb":"ping"})", "v must be 1"},
        {R"({"v":1.0,"id":"a","verb":"ping"})", "v must be 1"},
        {R"({"v":2,"id":5})", "v must be 1"},
        // 5. id
        {R"({"v":1,"verb":"ping"})", idRule},
        {R"({"v":1,"id":"","verb":"ping"})", idRule},
        {R"({"v":1,"id":"a b","verb":"ping"})", idRule},
        {R"({"v":1,"id":"a/b","verb":"ping"})", idRule},
        {R"({"v":1,"id":7,"verb":"ping"})", idRule},
        {R"({"v":1,"id":")" + std::string(65, 'i') + R"(","verb":"ping"})", idRule},
        {R"({"v":1,"id":")" + std::string(64, 'i') + R"(","verb":"ping"})", ""},
        {R"({"v":1,"id":"A-z_0.9","verb":"ping"})", ""},
        // 6. verb
        {R"({"v":1,"id":"a"})", "unknown verb"},
        {request("Ping"), "unknown verb"},
        {R"({"v":1,"id":"a","verb":1})", "unknown verb"},
        // 7. label
        {request("ping", R"("label":"com.x")"), "verb ping takes no label"},
        {request("approve", R"("label":5)"), "verb approve takes no label"},
        {request("run"), "verb run needs a label"},
        {request("revoke", nonce + "," + auth), "verb revoke needs a label"},
        {request("stop", R"("label":"-x")"), "label is not a valid job label"},
        {request("run", R"("label":5)"), "label must be a string"},
        {request("run", R"("label":"com.x.job")"), ""},
        {request("stop", R"("label":"com.x.job")"), ""},
        {request("run", R"("label":"com.x","spec":{})"), "verb run takes no spec"},
        // 8. spec
        {request("list", R"("spec":{})"), "verb list takes no spec"},
        {request("begin", R"("spec":[])"), "spec is malformed"},
        {request("begin", R"("spec":[],"label":"com.x")"), "spec is malformed"},
        {request("begin", R"("spec":{"label":"x"})"), "spec is malformed"},
        {request(
             "begin",
             R"("spec":{"label":"x","argv":["bin/x"],"stdout":"/dev/null","stderr":"/dev/null","environment":{}})"),
         "a root job needs an absolute program path without '..'"},
        {request("begin"), begin},
        {request("begin", R"("label":"com.x","spec":)" + kSpec), begin},
        {request("begin", R"("spec":)" + kSpec), ""},
        {request("begin", R"("label":"com.x.job")"), ""},
        {request("begin", R"("label":"com.x",)" + nonce), "verb begin takes no nonce"},
        // 9. nonce
        {request("run", R"("label":"com.x",)" + nonce), "verb run takes no nonce"},
        {request("approve"), "approve needs the nonce of its begin"},
        {request("approve", sha), "approve needs the nonce of its begin"},
        {request("revoke", R"("label":"com.x")"), "revoke needs the nonce of its begin"},
        {request("approve", R"("nonce":1)"), "nonce must be a string"},
        {request("approve", R"("nonce":")" + std::string(32, 'A') + "\""), nonceRule},
        {request("approve", R"("nonce":")" + std::string(31, 'a') + "\""), nonceRule},
        {request("approve", R"("nonce":")" + std::string(33, 'a') + "\""), nonceRule},
        // 10. sha256
        {request("approve", nonce), "approve needs the sha256 of the job definition"},
        {request("revoke", R"("label":"com.x",)" + nonce + "," + sha), "verb revoke takes no sha256"},
        {request("approve", nonce + R"(,"sha256":false)"), "sha256 must be a string"},
        {request("approve", nonce + R"(,"sha256":")" + std::string(63, 'b') + "\""),
         "sha256 must be 64 lowercase hex characters"},
        {request("approve", nonce + R"(,"sha256":")" + std::string(64, 'B') + "\""),
         "sha256 must be 64 lowercase hex characters"},
        // 11. auth
        {request("ping", R"("auth":")" + kAuth + "\""), "verb ping takes no authorization"},
        {request("approve", nonce + "," + sha), "approve needs the administrator's authorization"},
        {request("revoke", R"("label":"com.x",)" + nonce), "revoke needs the administrator's authorization"},
        {request("approve", nonce + "," + sha + R"(,"auth":[])"), "auth must be a string"},
        {request("approve", nonce + "," + sha + R"(,"auth":")" + base64::encode(std::string(31, 'x')) + "\""),
         authRule},
        {request("approve", nonce + "," + sha + R"(,"auth":")" + base64::encode(std::string(33, 'x')) + "\""),
         authRule},
        {request("approve",
                 nonce + "," + sha + R"(,"auth":")" + kAuth.substr(0, 20) + "\\n" + kAuth.substr(20) + "\""),
         authRule},
        {request("approve", nonce + "," + sha + "," + auth), ""},
        {request("revoke", R"("label":"com.x",)" + nonce + "," + auth), ""},
        {request("list"), ""},
    };
    for (const auto& c : cases) {
        const HelperParseResult result = HelperCodec::parse(c.line);
        const std::string shown = c.line.size() > 200 ? c.line.substr(0, 200) + "…" : c.line;
        if (c.message.empty()) {
            EXPECT_TRUE(result.ok()) << shown << ": " << (result.ok() ? "" : result.error().message);
            continue;
        }
        ASSERT_FALSE(result.ok()) << shown;
        EXPECT_EQ(result.error(), HelperError(c.code, c.message)) << shown;
    }
}

TEST(HelperCodecParse, FillsTheRequestFromItsKeys) {
    const HelperParseResult approve = HelperCodec::parse(request(
        "approve", R"("nonce":")" + kNonce + R"(","sha256":")" + kSha + R"(","auth":")" + kAuth + "\""));
    ASSERT_TRUE(approve.ok());
    EXPECT_EQ(approve.request(), HelperRequest("a", HelperVerb::approve, std::nullopt, std::nullopt,
                                               std::string(32, '\x07'), kSha, kNonce));
    const HelperParseResult begin = HelperCodec::parse(request("begin", R"("spec":)" + kSpec));
    ASSERT_TRUE(begin.ok());
    ASSERT_TRUE(begin.request().spec);
    EXPECT_EQ(begin.request().spec->label, "com.x.job");
    EXPECT_EQ(begin.request().label, std::nullopt);
}

TEST(HelperCodecEncode, WritesCompactSortedLinesWithPlainSlashes) {
    EXPECT_EQ(HelperCodec::encode(HelperRequest("a1", HelperVerb::ping)),
              R"({"id":"a1","v":1,"verb":"ping"})");
    EXPECT_EQ(HelperCodec::encode(
                  HelperResponse::failure("a1", HelperError(HelperErrorCode::badRequest, "unknown verb"))),
              R"({"error":{"code":"badRequest","message":"unknown verb"},"id":"a1","ok":false,"v":1})");
    EXPECT_EQ(HelperCodec::encode(HelperResponse::success("b", JSONValue::object({{"path", "/var/run"}}))),
              R"({"id":"b","ok":true,"result":{"path":"/var/run"},"v":1})");
    // A result that has no JSON form gives an empty line.
    EXPECT_EQ(HelperCodec::encode(HelperResponse::success("b", JSONValue(1.0 / 0.0))), "");

    // Every field of a request survives encode and parse.
    HelperRequest begin("r2", HelperVerb::begin);
    begin.spec = HelperCodec::parse(request("begin", R"("spec":)" + kSpec)).request().spec;
    EXPECT_EQ(HelperCodec::parse(HelperCodec::encode(begin)).request(), begin);
    const HelperRequest revoke("r3", HelperVerb::revoke, "com.x.job", std::nullopt, std::string(32, '\xff'),
                               std::nullopt, kNonce);
    EXPECT_EQ(HelperCodec::parse(HelperCodec::encode(revoke)).request(), revoke);
}

TEST(HelperCodecDecode, ReadsResponsesAndRoundTripsEveryErrorCode) {
    for (const HelperErrorCode code : kAllHelperErrorCodes) {
        const HelperResponse failure = HelperResponse::failure("x", HelperError(code, "why \"/\""));
        const HelperDecodeResult back = HelperCodec::decode(HelperCodec::encode(failure));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.response(), failure) << rawValue(code);
    }
    const HelperResponse success =
        HelperResponse::success("y", JSONValue::object({{"label", "com.x"}, {"state", "running"}}));
    EXPECT_EQ(HelperCodec::decode(HelperCodec::encode(success)).response(), success);

    struct Case {
        const char* line;
        std::optional<HelperResponse> response;  // none: refused with `message`
        const char* message;
    };
    const char* notResponse = "the helper's answer is not a response";
    const char* malformed = "the helper's error is malformed";
    const Case cases[] = {
        {R"({"ok":true})", HelperResponse{}, ""},
        {R"({"ok":true,"result":null,"id":"q"})", HelperResponse{"q", JSONValue(), std::nullopt}, ""},
        {R"({"ok":true,"id":5,"error":{"code":"refused"}})", HelperResponse{}, ""},
        {R"({"ok":false,"error":{"code":"nope","message":"m"}})",
         HelperResponse::failure(std::nullopt, HelperError(HelperErrorCode::internal, "m")), ""},
        {R"({"ok":false,"result":1,"error":{"code":"refused","message":"no"}})",
         HelperResponse::failure(std::nullopt, HelperError(HelperErrorCode::refused, "no")), ""},
        {R"({"ok":"yes"})", std::nullopt, notResponse},
        {R"({"v":1})", std::nullopt, notResponse},
        {"", std::nullopt, notResponse},
        {"[true]", std::nullopt, notResponse},
        {R"({"ok":false})", std::nullopt, malformed},
        {R"({"ok":false,"error":{"code":"refused"}})", std::nullopt, malformed},
        {R"({"ok":false,"error":{"code":1,"message":"m"}})", std::nullopt, malformed},
        {R"({"ok":false,"error":"refused"})", std::nullopt, malformed},
    };
    for (const auto& c : cases) {
        const HelperDecodeResult result = HelperCodec::decode(c.line);
        if (c.response) {
            ASSERT_TRUE(result.ok()) << c.line;
            EXPECT_EQ(result.response(), *c.response) << c.line;
        } else {
            ASSERT_FALSE(result.ok()) << c.line;
            EXPECT_EQ(result.error(), HelperError(HelperErrorCode::badRequest, c.message)) << c.line;
        }
    }
}

}  // namespace
}  // namespace marnow
