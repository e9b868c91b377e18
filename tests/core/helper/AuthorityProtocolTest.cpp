#include "core/helper/AuthorityProtocol.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/Base64.hpp"

namespace marnow {
namespace {

std::string failureOf(std::string_view line) {
    const auto parsed = AuthorityProtocol::parse(line);
    if (const auto* error = std::get_if<AuthorityError>(&parsed)) {
        return error->code + ": " + error->message;
    }
    return "ok";
}

TEST(AuthorityProtocolTest, ReadsTheTwoRequestsExactly) {
    const std::string line = AuthorityProtocol::encodeAuthorize("com.x.right", "ada", "p\"a\\ss\u00e9\n");
    EXPECT_EQ(line, R"({"op":"authorize","password":"p\"a\\ss)"
                    "\u00e9"
                    R"(\n","right":"com.x.right","user":"ada","v":1})");
    auto parsed = AuthorityProtocol::parse(line);
    ASSERT_TRUE(std::holds_alternative<AuthorityRequest>(parsed));
    AuthorityRequest& request = std::get<AuthorityRequest>(parsed);
    EXPECT_EQ(request.op, AuthorityRequest::Op::authorize);
    EXPECT_EQ(request.right, "com.x.right");
    EXPECT_EQ(request.user, "ada");
    EXPECT_EQ(request.password, "p\"a\\ss\u00e9\n");
    request.wipe();
    EXPECT_TRUE(request.password.empty());

    // Escapes a client may use, in any member order and with spaces.
    parsed = AuthorityProtocol::parse(
        R"( { "v" : 1 , "user":"\u0061da", "right":"r", "op":"authorize", "password":"\ud83d\ude00\/" } )");
    ASSERT_TRUE(std::holds_alternative<AuthorityRequest>(parsed));
    EXPECT_EQ(std::get<AuthorityRequest>(parsed).user, "ada");
    EXPECT_EQ(std::get<AuthorityRequest>(parsed).password, "\U0001F600/");

    const std::string form(32, '\x07');
    parsed = AuthorityProtocol::parse(AuthorityProtocol::encodeRelease(form));
    ASSERT_TRUE(std::holds_alternative<AuthorityRequest>(parsed));
    EXPECT_EQ(std::get<AuthorityRequest>(parsed).op, AuthorityRequest::Op::release);
    EXPECT_EQ(std::get<AuthorityRequest>(parsed).auth, form);
}

TEST(AuthorityProtocolTest, RefusesEveryOtherLineWithItsFirstFault) {
    const std::string b64of31 = base64::encode(std::string(31, 'a'));
    const struct {
        std::string line;
        std::string failure;
    } cases[] = {
        {std::string(4097, ' '), "tooLarge: request exceeds 4096 bytes"},
        {"\xff", "badRequest: the request is not UTF-8"},
        {"[]", "badRequest: a request is one JSON object"},
        {R"({"v":1,"op":"release","auth":"AA=="} x)", "badRequest: a request is one JSON object"},
        {R"({"v":1,"op":"authorize","user":"a","password":"p","right":"r","extra":1})",
         "badRequest: unknown key in the request"},
        {R"({"v":1,"v":1})", "badRequest: the key v appears twice"},
        {R"({"v":2,"op":"release","auth":"AA=="})", "badRequest: v must be the integer 1"},
        {R"({"v":1.0,"op":"release"})", "badRequest: v must be the integer 1"},
        {R"({"v":"1"})", "badRequest: v must be the integer 1"},
        {R"({"op":"release","auth":"x"})", "badRequest: v must be the integer 1"},
        {R"({"v":1})", "badRequest: the request has no op"},
        {R"({"v":1,"op":"sudo"})", "badRequest: unknown op"},
        {R"({"v":1,"op":5})", "badRequest: op must be a string"},
        {R"({"v":1,"op":"authorize","user":"a","password":"p"})",
         "badRequest: authorize takes right, user and password"},
        {R"({"v":1,"op":"authorize","user":"a","password":"p","right":"r","auth":"AA=="})",
         "badRequest: authorize takes right, user and password"},
        {R"({"v":1,"op":"release","auth":")" + b64of31 + R"("})",
         "badRequest: auth must be the base64 of 32 bytes"},
        {R"({"v":1,"op":"release"})", "badRequest: release takes auth"},
        {R"({"v":1,"op":"authorize","user":"a\u","password":"p","right":"r"})",
         "badRequest: user must be a string"},
        {R"({"v":1,"op":"authorize","user":"\udc00","password":"p","right":"r"})",
         "badRequest: user must be a string"},
        {"{\"v\":1,\"op\":\"authorize\",\"user\":\"a\tb\",\"password\":\"p\",\"right\":\"r\"}",
         "badRequest: user must be a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf(c.line), c.failure) << c.line.substr(0, 80);
    }
}

TEST(AuthorityProtocolTest, AnswersRoundTrip) {
    const std::string form(32, '\x01');
    EXPECT_EQ(AuthorityProtocol::decodeResponse(AuthorityProtocol::encodeGranted(form, 30)),
              (AuthorityResponse{true, form, 30, std::nullopt}));
    EXPECT_EQ(AuthorityProtocol::decodeResponse(AuthorityProtocol::encodeReleased()),
              (AuthorityResponse{true, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(AuthorityProtocol::decodeResponse(AuthorityProtocol::encodeRefusal("denied", "no")),
              (AuthorityResponse{false, std::nullopt, std::nullopt, AuthorityError{"denied", "no"}}));
    EXPECT_FALSE(AuthorityProtocol::decodeResponse(R"({"v":1,"ok":true,"auth":"AAAA"})"));
    EXPECT_FALSE(AuthorityProtocol::decodeResponse(R"({"v":2,"ok":true})"));
    EXPECT_FALSE(AuthorityProtocol::decodeResponse("not json"));
}

}  // namespace
}  // namespace marnow
