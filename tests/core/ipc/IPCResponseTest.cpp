#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "core/ipc/IPCResponse.hpp"

namespace marnow {
namespace {

TEST(IPCResponseEncoding, WritesTheProtocolKeys) {
    struct Case {
        IPCResponse response;
        std::string line;
    };
    const Case cases[] = {
        {IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::busy, "too many connections")),
         R"({"error":{"code":"busy","message":"too many connections"},"id":null,"ok":false,"v":1})"},
        {IPCResponse::failure("ctl-1", IPCError(IPCErrorCode::unknownLabel, "no job with that label")),
         R"({"error":{"code":"unknownLabel","message":"no job with that label"},"id":"ctl-1","ok":false,"v":1})"},
        {IPCResponse::success("a", JSONValue::object({{"path", "/Users/a/x"}, {"n", 2.5}})),
         R"({"id":"a","ok":true,"result":{"n":2.5,"path":"/Users/a/x"},"v":1})"},
        {IPCResponse::success("a", JSONValue::null()), R"({"id":"a","ok":true,"result":null,"v":1})"},
        {IPCResponse::success("a", JSONValue::array()), R"({"id":"a","ok":true,"result":[],"v":1})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.response.encoded(), c.line);
    }
}

TEST(IPCResponseEncoding, AResponseThatCannotBeWrittenBecomesTheFixedFailure) {
    const IPCResponse response =
        IPCResponse::success("a", JSONValue::object({{"x", std::numeric_limits<double>::infinity()}}));
    EXPECT_EQ(response.encoded(), R"({"ok":false,"v":1})");
    EXPECT_EQ(IPCResponse::success("a", std::numeric_limits<double>::quiet_NaN()).encoded(),
              kUnencodableResponse);
}

TEST(IPCResponseDecoding, ReadsWhatTheServerWrites) {
    const IPCResponse cases[] = {
        IPCResponse::failure(std::nullopt,
                             IPCError(IPCErrorCode::rateLimited, "too many requests; slow down")),
        IPCResponse::failure("x", IPCError(IPCErrorCode::launchdUnobserved, "launchd state unknown")),
        IPCResponse::success("x", JSONValue::object({{"rows", JSONValue::array({1, "two", nullptr})}})),
        IPCResponse::success("x", JSONValue::null()),
    };
    for (const auto& response : cases) {
        EXPECT_EQ(IPCResponse::decode(response.encoded()), response) << response.encoded();
    }
}

TEST(IPCResponseDecoding, LinesTable) {
    struct Case {
        std::string line;
        std::optional<IPCResponse> expected;
    };
    const Case cases[] = {
        {R"({"v":1,"ok":true,"id":"x"})", std::nullopt},
        {R"({"v":1,"ok":true,"id":"x","result":null})", IPCResponse::success("x", JSONValue::null())},
        {R"({"v":1,"ok":true,"id":7,"result":1})", IPCResponse{std::nullopt, JSONValue(1), std::nullopt}},
        {R"({"v":1,"ok":true,"result":1,"error":{"code":"busy","message":"m"}})",
         IPCResponse{std::nullopt, JSONValue(1), std::nullopt}},
        {R"({"v":1,"ok":false,"id":"x","error":{"code":"gone","message":"went away"}})",
         IPCResponse::failure("x", IPCError(IPCErrorCode::internal, "went away"))},
        {R"({"v":1,"ok":false,"id":null,"result":5,"error":{"code":"timeout","message":"m"}})",
         IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::timeout, "m"))},
        {R"({"v":1,"ok":false,"id":"x"})", std::nullopt},
        {R"({"v":1,"ok":false,"error":"busy"})", std::nullopt},
        {R"({"v":1,"ok":false,"error":{"code":4,"message":"m"}})", std::nullopt},
        {R"({"v":1,"ok":false,"error":{"code":"busy"}})", std::nullopt},
        {R"({"v":2,"ok":true,"result":1})", std::nullopt},
        {R"({"v":"1","ok":true,"result":1})", std::nullopt},
        {R"({"ok":true,"result":1})", std::nullopt},
        {R"({"v":1,"ok":"true","result":1})", std::nullopt},
        {R"({"v":1,"result":1})", std::nullopt},
        {R"([{"v":1,"ok":true,"result":1}])", std::nullopt},
        {"", std::nullopt},
        {R"({"ok":false,"v":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IPCResponse::decode(c.line), c.expected) << c.line;
    }
}

}  // namespace
}  // namespace marnow
