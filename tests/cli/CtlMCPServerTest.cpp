// The MCP server's framing, envelopes and methods, byte for byte through
// serve(input:write:), and the tool-call results that need no verb.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/CtlExit.hpp"
#include "cli/CtlMCPServer.hpp"
#include "core/json/JSON.hpp"
#include "core/text/SafeText.hpp"
#include "tests/cli/CtlTestSupport.hpp"
#include "tests/cli/MCPTestSupport.hpp"

namespace marnow {
namespace {

using test::at;

// A byte source over `bytes` that counts what was taken.
struct Bytes {
    std::string bytes;
    std::size_t taken = 0;
    MCPByteSource source() {
        return [this]() -> std::optional<std::uint8_t> {
            if (taken >= bytes.size()) {
                return std::nullopt;
            }
            return static_cast<std::uint8_t>(bytes[taken++]);
        };
    }
};

std::string ping(const std::string& id) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
}
std::string pong(const std::string& id) {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})";
}
std::string framed(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string error(int code, const std::string& message, const std::string& id = "null") {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
           R"(,"jsonrpc":"2.0"})";
}
// A ping of exactly `size` bytes.
std::string paddedPing(std::size_t size) {
    const std::string head = R"({"id":1,"jsonrpc":"2.0","method":"ping","pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

const std::string kTooLarge = error(-32600, "MCP message exceeds 262144 bytes");
const std::string kBadLength = error(-32700, "invalid Content-Length header");

class MCPServerTest : public ::testing::Test {
  protected:
    test::TempDir dir{"mcp-server"};
    std::string support = dir.path() + "/support";
    std::shared_ptr<test::Captured> captured = std::make_shared<test::Captured>();
    CtlMCPServer server{test::capturedEnvironment(captured, dir.path()), support, false};

    std::vector<std::string> serve(const std::string& input) {
        Bytes bytes{input};
        std::vector<std::string> writes;
        server.serve(bytes.source(), [&](const std::string& answer) { writes.push_back(answer); });
        return writes;
    }
    JSONValue answer(const std::string& message) {
        const auto text = server.handleMessage(message);
        EXPECT_TRUE(text.has_value()) << message;
        auto parsed = json::parse(text.value_or("null"));
        EXPECT_TRUE(parsed.ok()) << *text;
        return parsed.ok() ? std::move(parsed).value() : JSONValue();
    }
    JSONValue call(const std::string& name, const std::string& arguments = "{}") {
        return at(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
                         R"(","arguments":)" + arguments + "}}"),
                  "result");
    }
};

TEST_F(MCPServerTest, FramingAndEnvelopes) {
    const std::string notFoundE = error(-32601, "Method not found: \xC3\xA9", "1");
    struct Case {
        const char* what;
        std::string input;
        std::vector<std::string> writes;
    };
    const std::vector<Case> cases = {
        {"a line of 262144 bytes is read",
         paddedPing(262144) + "\n" + ping("2") + "\n",
         {pong("1"), pong("2")}},
        {"one byte more ends the loop", paddedPing(262145) + "\n" + ping("2") + "\n", {kTooLarge}},
        {"the carriage return counts", paddedPing(262144) + "\r\n" + ping("2") + "\n", {kTooLarge}},
        {"Content-Length 262144",
         framed(paddedPing(262144)) + ping("2") + "\n",
         {framed(pong("1")), pong("2")}},
        {"Content-Length 262145", "Content-Length: 262145\r\n\r\n" + paddedPing(262145), {kTooLarge}},
        {"Content-Length -1", "Content-Length: -1\r\n\r\n" + ping("1"), {kBadLength}},
        {"Content-Length abc", "Content-Length: abc\r\n\r\n" + ping("1"), {kBadLength}},
        {"Content-Length empty", "Content-Length:\r\n\r\n" + ping("1"), {kBadLength}},
        {"Content-Length 1 2", "Content-Length: 1 2\r\n\r\n" + ping("1"), {kBadLength}},
        {"Content-Length beyond 64 bits", "Content-Length: 99999999999999999999\r\n\r\n", {kBadLength}},
        {"header in any case, blanks around the number",
         "cOnTeNt-LeNgTh: \t 40 \t\r\n\r\n" + ping("1"),
         {framed(pong("1"))}},
        {"Content-Length +37", "Content-Length: +40\r\n\r\n" + ping("1"), {framed(pong("1"))}},
        {"length 0 is answered in its framing and the loop goes on",
         "Content-Length: 0\r\n\r\n" + ping("2") + "\n",
         {framed(error(-32700, "Parse error: invalid JSON")), pong("2")}},
        {"further headers are skipped",
         "Content-Length: 40\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n" + ping("1"),
         {framed(pong("1"))}},
        {"a further header line of 4096 bytes with its carriage return",
         "Content-Length: 40\r\nX: " + std::string(4092, 'y') + "\r\n\r\n" + ping("1"),
         {framed(pong("1"))}},
        {"a further header line of 4097 bytes with its carriage return",
         "Content-Length: 40\r\nX: " + std::string(4093, 'y') + "\r\n\r\n" + ping("1"),
         {kTooLarge}},
        {"CRLF and LF in both framings",
         ping("1") + "\r\n" + "Content-Length: 40\n\n" + ping("2") + ping("3") + "\n",
         {pong("1"), framed(pong("2")), pong("3")}},
        {"blank and lone-CR lines are skipped",
         "\n\r\n\n" + ping("1") + "\n\r\n\n" + ping("2") + "\n",
         {pong("1"), pong("2")}},
        {"a partial last line is handled, then the end",
         ping("1") + "\n" + ping("2"),
         {pong("1"), pong("2")}},
        {"a partial last line that is no JSON", R"({"id":3)", {error(-32700, "Parse error: invalid JSON")}},
        {"the input ends inside the headers",
         "Content-Length: 40\r\nX: y\r\n",
         {error(-32700, "unexpected EOF in MCP headers")}},
        {"the input ends right after the Content-Length line",
         "Content-Length: 40",
         {error(-32700, "unexpected EOF in MCP headers")}},
        {"the input ends inside the body",
         "Content-Length: 40\r\n\r\n{}",
         {error(-32700, "unexpected EOF in MCP body")}},
        {"the answer's header counts UTF-8 bytes",
         framed(R"({"jsonrpc":"2.0","id":1,"method":"é"})"),
         {"Content-Length: 81\r\n\r\n" + notFoundE}},
        {"a notification gets no answer",
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n" +
             ping("1") + "\n",
         {pong("1")}},
        {"the initialized notification with an id",
         R"({"jsonrpc":"2.0","id":7,"method":"notifications/initialized"})"
         "\n",
         {error(-32601, "Method not found: notifications/initialized", "7")}},
        {"id null is echoed", ping("null") + "\n", {pong("null")}},
        {"string and fractional ids are echoed",
         ping(R"("a/b")") + "\n" + ping("2.5") + "\n",
         {pong(R"("a/b")"), pong("2.5")}},
        {"a batch is refused",
         "[" + ping("1") + "," + ping("2") + "]\n",
         {error(-32600, "Invalid Request: expected JSON object")}},
        {"a JSON text that is no object", "5\n", {error(-32600, "Invalid Request: expected JSON object")}},
        {"params null",
         R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null})"
         "\n",
         {error(-32602, "Invalid params: expected object", "1")}},
        {"params are checked before the method",
         R"({"jsonrpc":"2.0","id":1,"method":"nope","params":[]})"
         "\n",
         {error(-32602, "Invalid params: expected object", "1")}},
        {"an unknown method",
         R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})"
         "\n",
         {error(-32601, "Method not found: resources/list", "1")}},
        {"a method that is no string",
         R"({"jsonrpc":"2.0","id":1,"method":5})"
         "\n"
         R"({"jsonrpc":"2.0","method":5})"
         "\n",
         {error(-32600, "Invalid Request: missing string method", "1")}},
        {"invalid UTF-8 is replaced",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xFF\"}\n",
         {error(-32601, "Method not found: \xEF\xBF\xBD", "1")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serve(c.input), c.writes) << c.what;
    }
}

// JSON-RPC 2.0 ids are strings, numbers or null, and "jsonrpc" is "2.0":
// anything else is an invalid request, answered with the id when it is one
// (null otherwise), and no method runs.
TEST_F(MCPServerTest, OnlyJSONRPC20RequestsAreServed) {
    const std::string badId = error(-32600, "Invalid Request: id must be a string, a number or null");
    const auto badVersion = [](const std::string& id) {
        return error(-32600, R"(Invalid Request: jsonrpc must be \"2.0\")", id);
    };
    struct Case {
        std::string message;
        std::vector<std::string> writes;
    };
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", {badId}},
        {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", {badId}},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", {badId}},
        {R"({"jsonrpc":"1.0","id":false})", {badId}},
        {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", {badVersion("1")}},
        {R"({"jsonrpc":2.0,"id":"x","method":"ping"})", {badVersion(R"("x")")}},
        {R"({"jsonrpc":null,"id":null,"method":"ping"})", {badVersion("null")}},
        {R"({"id":7,"method":"tools/list"})", {badVersion("7")}},
        {R"({"jsonrpc":"2.0 ","id":-3,"method":"ping"})", {badVersion("-3")}},
        {R"({"jsonrpc":"1.0","method":"notifications/initialized"})", {}},
        {R"({"jsonrpc":"2.0","id":-3,"method":"ping"})", {pong("-3")}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serve(c.message + "\n"), c.writes) << c.message;
    }

    // A tool call that is not JSON-RPC 2.0 writes nothing.
    struct stat info {};
    const std::string call = R"("method":"tools/call","params":{"name":"propose_job","arguments":)"
                             R"({"label":"com.example.a","program":"/bin/echo","manual":true}}})";
    for (const std::string& head :
         {std::string(R"({"jsonrpc":"2.0","id":{},)"), std::string(R"({"id":1,)")}) {
        EXPECT_EQ(serve(head + call + "\n").size(), 1u) << head;
        EXPECT_NE(::stat(support.c_str(), &info), 0) << head;
    }
}

TEST_F(MCPServerTest, ReadingStopsAtTheEndOfEachMessage) {
    Bytes bytes{"Content-Length: 2\r\n\r\n{}X\n"};
    const auto first = CtlMCPServer::readMessage(bytes.source());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (MCPReadResult{MCPReadResult::Message{"{}", MCPFraming::contentLength}}));
    EXPECT_EQ(bytes.taken, bytes.bytes.size() - 2);  // "X" and the line feed are left
    EXPECT_EQ(*CtlMCPServer::readMessage(bytes.source()),
              (MCPReadResult{MCPReadResult::Message{"X", MCPFraming::line}}));
    EXPECT_FALSE(CtlMCPServer::readMessage(bytes.source()).has_value());

    // A broken frame ends the loop: what follows it is never read.
    Bytes broken{paddedPing(262145) + "\n" + ping("2") + "\n"};
    std::vector<std::string> writes;
    server.serve(broken.source(), [&](const std::string& answer) { writes.push_back(answer); });
    EXPECT_EQ(writes, std::vector<std::string>{kTooLarge});
    EXPECT_EQ(broken.taken, 262145u);
}

TEST_F(MCPServerTest, MessagesLongerThanTheLimitAfterDecoding) {
    // Invalid bytes grow into three-byte replacement characters.
    EXPECT_EQ(server.handleMessage(std::string(262145, ' ')), kTooLarge);
    const std::string grown = "{\"id\":1,\"x\":\"" + std::string(100000, '\xFF') + "\"}";
    EXPECT_EQ(serve(grown + "\n" + ping("2") + "\n"), (std::vector<std::string>{kTooLarge, pong("2")}));
}

TEST_F(MCPServerTest, InitializeAnswersTheAskedVersionOrTheDefault) {
    const JSONValue result =
        at(answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"), "result");
    EXPECT_EQ(
        encodeJSONLine(result),
        R"({"capabilities":{"tools":{"listChanged":false}},"instructions":"Manage scheduled and )"
        R"(background jobs through Marnow instead of raw ~/Library/LaunchAgents plists. New jobs )"
        R"(('propose_job', 'import_plist') stay unapproved and disabled until the owner approves them with )"
        R"('marnowctl approve <label>' at a terminal of their own. A changed job ('edit_schedule') waits )"
        R"(for the same approval, and its approved version keeps running as before until then; to stop a )"
        R"(job now, use 'disable_job' (or 'edit_schedule' with off), which switches off the version that )"
        R"(runs. 'request_owner_approval' prompts nobody on this system and refuses, so do not tell the )"
        R"(owner to )"
        R"(expect a prompt: ask them to run that command.","protocolVersion":)"
        R"("2024-11-05","serverInfo":{"name":"marnow","title":"Marnow","version":"0.1.0"}})");
    const std::vector<std::pair<std::string, std::string>> versions = {{R"("2024-11-05")", "2024-11-05"},
                                                                       {R"("2025-03-26")", "2025-03-26"},
                                                                       {R"("2025-06-18")", "2025-06-18"},
                                                                       {R"("2025-11-25")", "2025-11-25"},
                                                                       {R"("2030-01-01")", "2024-11-05"},
                                                                       {"20250618", "2024-11-05"},
                                                                       {"null", "2024-11-05"}};
    for (const auto& [asked, given] : versions) {
        const JSONValue reply = answer(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)" + asked + "}}");
        EXPECT_EQ(at(reply, "result.protocolVersion"), JSONValue(given)) << asked;
    }
}

TEST_F(MCPServerTest, ToolsCallParameters) {
    EXPECT_EQ(server.handleMessage(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})"),
              error(-32602, "tools/call requires string 'name'", "1"));
    EXPECT_EQ(server.handleMessage(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":7}})"),
              error(-32602, "tools/call requires string 'name'", "1"));
    // the name is examined first
    EXPECT_EQ(
        server.handleMessage(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":[]}})"),
        error(-32602, "tools/call requires string 'name'", "1"));
    for (const std::string bad : {"[]", "null", "\"x\""}) {
        EXPECT_EQ(
            server.handleMessage(
                R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"health","arguments":)" +
                bad + "}}"),
            error(-32602, "tools/call 'arguments' must be an object", "1"))
            << bad;
    }
}

TEST_F(MCPServerTest, ToolResultsThatRunNoVerb) {
    struct stat info {};
    const std::string name = "no\"such\ttool\\\xE2\x80\xAE";
    const JSONValue unknown = call("no\\\"such\\ttool\\\\\xE2\x80\xAE");
    EXPECT_EQ(at(unknown, "isError"), JSONValue(true));
    const std::string text = at(unknown, "content.0.text").asString();
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(at(parsed.value(), "error.code"), JSONValue("unknownTool"));
    EXPECT_EQ(at(parsed.value(), "error.message"),
              JSONValue("unknown MCP tool '" + SafeText::escape(name, false) + "'"));
    EXPECT_EQ(text.rfind(R"({"ok":false,"error":{"code":"unknownTool","message":"unknown MCP tool ')", 0),
              0u);

    EXPECT_EQ(
        encodeJSONLine(call("job_status", R"({"label":""})")),
        R"({"content":[{"text":"{\"error\":{\"code\":\"invalidArguments\",\"message\":\"missing required )"
        R"(non-empty string 'label'\"},\"ok\":false}","type":"text"}],"isError":true})");

    const CtlMCPServer readOnly{server.env, support, true};
    const JSONValue refused = readOnly.callTool("stop_job", {{"label", JSONValue("com.example.a")}});
    EXPECT_EQ(refused, CtlMCPServer::toolResult(R"({"ok":false,"error":{"code":"readOnly","message":"tool )"
                                                R"('stop_job' is disabled in --read-only MCP mode"}})",
                                                true));
    EXPECT_NE(::stat(support.c_str(), &info), 0);  // nothing was written
}

TEST_F(MCPServerTest, ANotificationRunsNoTool) {
    struct stat info {};
    const std::string call =
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"propose_job","arguments":)"
        R"({"label":"com.example.a","program":"/bin/echo","manual":true}}})";
    EXPECT_EQ(serve(call + "\n" + framed(call)), std::vector<std::string>{});
    EXPECT_NE(::stat(support.c_str(), &info), 0);
    // The same call with an id writes the job.
    EXPECT_EQ(serve(R"({"id":1,)" + call.substr(1) + "\n").size(), 1u);
    EXPECT_EQ(::stat((support + "/jobs/com.example.a.json").c_str(), &info), 0);
}

TEST_F(MCPServerTest, ToolsListFollowsTheReadOnlyFlag) {
    auto names = [](const JSONValue& result) {
        std::vector<std::string> list;
        for (const auto& tool : at(result, "tools").asArray()) {
            list.push_back(at(tool, "name").asString());
        }
        return list;
    };
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    EXPECT_EQ(names(at(answer(request), "result")).size(), 15u);
    EXPECT_EQ(at(answer(request), "result"), CtlMCPServer::toolsList(false));
    const CtlMCPServer readOnly{server.env, support, true};
    auto parsed = json::parse(*readOnly.handleMessage(request));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(names(at(parsed.value(), "result")),
              (std::vector<std::string>{"health", "list_jobs", "job_status", "tail_logs", "notices",
                                        "list_pending_approvals"}));
}

}  // namespace
}  // namespace marnow
