// MCP tool calls through the real verbs: what an agent can and cannot do to
// the owner's jobs, ledger and daemon, and the `mcp` verb itself.
#include <fcntl.h>
#include <unistd.h>

#include "MarnowPlatform/approval/ApprovalTokenStore.hpp"
#include "cli/CtlExit.hpp"
#include "cli/CtlMCPServer.hpp"
#include "tests/cli/CtlVerbFixture.hpp"
#include "tests/cli/MCPTestSupport.hpp"
#include "tests/platform/approval/TestEd25519Key.hpp"
#include "tests/support/BinaryPlist.hpp"

namespace marnow {
namespace {

using test::at;

class MCPToolsTest : public test::CtlVerbTest {
  protected:
    struct Result {
        bool isError = false;
        std::string text;
        JSONValue json;  // the text read as JSON
    };

    Result call(const std::string& tool, const std::string& arguments, bool readOnly = false) {
        *captured = test::Captured{};
        const CtlMCPServer server(environment(), support, readOnly);
        auto parsedArguments = json::parse(arguments);
        EXPECT_TRUE(parsedArguments.ok()) << arguments;
        const JSONValue result = server.callTool(tool, parsedArguments.value().asObject());
        Result r;
        r.isError = at(result, "isError").asBool();
        r.text = at(result, "content.0.text").asString();
        auto text = json::parse(r.text);
        EXPECT_TRUE(text.ok()) << r.text;
        if (text.ok()) {
            r.json = std::move(text).value();
        }
        return r;
    }

    std::string pendingHash(const std::string& label) {
        const Result list = call("list_pending_approvals", "{}");
        EXPECT_FALSE(list.isError) << list.text;
        for (const auto& entry : at(list.json, "unapproved").asArray()) {
            if (at(entry, "label") == JSONValue(label)) {
                return at(entry, "sha256").asString();
            }
        }
        ADD_FAILURE() << label << " is not pending: " << list.text;
        return {};
    }

    bool exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }
};

TEST_F(MCPToolsTest, AgentTextNeverActsAsAnOption) {
    test::FakeDaemon daemon(support, [](const IPCRequest& request) {
        return IPCResponse::success(request.id, JSONValue::object({{"lines", JSONValue::array()}}));
    });
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"tail_logs", R"({"label":"com.example.a","stream":"--support-dir=/x"})"},
        {"tail_logs", R"({"label":"com.example.a","stream":"stdin"})"},
        {"job_status", R"({"label":"--json"})"},
        {"propose_job", R"({"label":"com.example.a","program":"/bin/echo","notes":"-x"})"},
        {"propose_job", R"({"label":"com.example.a","program":"/bin/echo","watchPaths":["--json"]})"},
        {"import_plist", R"({"path":"--dry-run"})"},
    };
    for (const auto& [tool, arguments] : refused) {
        const Result r = call(tool, arguments);
        EXPECT_TRUE(r.isError) << tool << " " << arguments;
        EXPECT_EQ(at(r.json, "error.code"), JSONValue("invalidArguments")) << r.text;
        EXPECT_EQ(at(r.json, "ok"), JSONValue(false)) << r.text;
    }
    EXPECT_TRUE(daemon.requests().empty());
    EXPECT_FALSE(exists(support + "/jobs"));
    EXPECT_FALSE(exists("/x"));

    // The same tool with plain values reaches the daemon through the verb.
    const Result tail = call("tail_logs", R"({"label":"com.example.a","stream":"stderr","lines":3})");
    EXPECT_FALSE(tail.isError) << tail.text;
    ASSERT_EQ(daemon.requests().size(), 1u);
    EXPECT_EQ(daemon.requests()[0].stream, IPCLogStream::stdErr);
    EXPECT_EQ(daemon.requests()[0].lines, 3);
}

TEST_F(MCPToolsTest, AFailingVerbGivesItsFailureLine) {
    const Result health = call("health", "{}");  // no daemon
    EXPECT_TRUE(health.isError);
    EXPECT_EQ(at(health.json, "exitCode"), JSONValue(CtlExit::unreachable));
    EXPECT_EQ(at(health.json, "error.code"), JSONValue("daemonUnreachable"));

    // The verb's own usage check judges what the catalogue lets through.
    const Result lines = call("tail_logs", R"({"label":"com.example.a","lines":501})");
    EXPECT_TRUE(lines.isError);
    EXPECT_EQ(lines.text,
              R"({"error":{"code":"usage","message":"-n must be an integer from 1 to 500\n  Try 'marnowctl )"
              R"(help'."},"exitCode":64,"ok":false})");
    EXPECT_TRUE(captured->out.empty() && captured->err.empty());  // nothing reached the server's output
}

// An agent that tails a log the daemon could not read is told why, as an
// error, not handed an empty log.
TEST_F(MCPToolsTest, TailOfAnUnreadableLogIsAnErrorWithTheReason) {
    const std::string message =
        "cannot read /var/log/x.log: Permission denied; a root job's log is root's: read it with sudo";
    test::FakeDaemon daemon(support, [&](const IPCRequest& request) {
        return IPCResponse::success(
            request.id,
            JSONValue::object(
                {{"lines", JSONValue::array()},
                 {"truncated", false},
                 {"problem", JSONValue::object({{"code", "unreadable"}, {"message", message}})}}));
    });
    const Result tail = call("tail_logs", R"({"label":"com.example.a"})");
    EXPECT_TRUE(tail.isError) << tail.text;
    EXPECT_EQ(at(tail.json, "exitCode"), JSONValue(CtlExit::unreadable));
    EXPECT_EQ(at(tail.json, "error.code"), JSONValue("unreadable"));
    EXPECT_EQ(at(tail.json, "error.message"), JSONValue(message));
}

// A refusal that quotes an agent's text holds all of it: a NUL in a label or
// a name is escaped in the answer's JSON, never the end of the message.
TEST_F(MCPToolsTest, ARefusalQuotesALabelWithANulWhole) {
    using namespace std::string_literals;
    const std::string labelRefusal = "' is not a valid job label";
    struct Case {
        std::string tool;
        std::string arguments;
        std::string code;
        std::string messageStart;
    };
    const std::vector<Case> cases = {
        {"job_status", R"({"label":"com.a\u0000b"})", "usage", "'com.a\0b"s + labelRefusal},
        {"propose_job", R"({"label":"com.a\u0000b","program":"/bin/echo","manual":true})", "usage",
         "'com.a\0b"s + labelRefusal},
        {"request_owner_approval", R"({"label":"\u0000x","sha256":"00"})", "usage", "'\0x"s + labelRefusal},
        {"propose_job", R"({"label":"com.a","program":"/bin/echo","env":{"A\u0000B":5}})", "invalidArguments",
         "'env.A\0B' must be a string"s},
    };
    for (const Case& c : cases) {
        const Result r = call(c.tool, c.arguments);
        EXPECT_TRUE(r.isError) << c.arguments;
        EXPECT_EQ(at(r.json, "error.code"), JSONValue(c.code)) << r.text;
        const std::string message = at(r.json, "error.message").asString();
        EXPECT_EQ(message.substr(0, c.messageStart.size()), c.messageStart) << r.text;
        EXPECT_NE(r.text.find("\\u0000"), std::string::npos) << r.text;
    }
    EXPECT_FALSE(exists(support + "/jobs"));
}

TEST_F(MCPToolsTest, ProposeJobWritesADisabledUnapprovedJobWithExactlyItsArguments) {
    const Result r =
        call("propose_job", R"({"label":"com.example.p","program":"/bin/echo",)"
                            R"("args":["-h","--support-dir","/elsewhere","--json"],"every":"1h"})");
    ASSERT_FALSE(r.isError) << r.text;
    EXPECT_EQ(at(r.json, "action"), JSONValue("added"));
    EXPECT_EQ(at(r.json, "file"), JSONValue(jobPath("com.example.p")));
    const JobDefinition job = JobDefinition::decode(test::readFile(jobPath("com.example.p")));
    EXPECT_EQ(job.argv,
              (std::vector<std::string>{"/bin/echo", "-h", "--support-dir", "/elsewhere", "--json"}));
    EXPECT_FALSE(job.enabled);
    // The agent is told the job stays off after its approval.
    EXPECT_EQ(
        at(r.json, "message"),
        JSONValue("waiting for your approval (marnowctl approve com.example.p); it is off, and stays off "
                  "after approval until it is turned on (marnowctl enable com.example.p)"));
    EXPECT_FALSE(approved("com.example.p"));
    EXPECT_FALSE(exists("/elsewhere"));
    EXPECT_EQ(pendingHash("com.example.p"), sha("com.example.p"));
}

TEST_F(MCPToolsTest, RequestOwnerApprovalNeverAsksTheOwner) {
    // Even a server whose environment could ask the owner at a terminal does
    // not: the agent shares that terminal.
    interactive = true;
    answers = {"y", "y", "y"};
    presence = true;
    const Result proposed =
        call("propose_job", R"({"label":"com.example.p","program":"/bin/echo","manual":true})");
    ASSERT_FALSE(proposed.isError) << proposed.text;
    const std::string hash = pendingHash("com.example.p");
    const bool ledgerBefore = exists(support + "/ledger.json");
    const std::string ledgerBytes = ledgerBefore ? test::readFile(support + "/ledger.json") : "";

    const Result r =
        call("request_owner_approval", R"({"label":"com.example.p","sha256":")" + hash + R"("})");
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(at(r.json, "exitCode"), JSONValue(CtlExit::unapproved)) << r.text;
    EXPECT_EQ(at(r.json, "error.code"), JSONValue("unapproved"));
    EXPECT_TRUE(reasons.empty());
    EXPECT_EQ(questions, 0);
    EXPECT_FALSE(approved("com.example.p"));
    EXPECT_EQ(exists(support + "/ledger.json"), ledgerBefore);
    if (ledgerBefore) {
        EXPECT_EQ(test::readFile(support + "/ledger.json"), ledgerBytes);
    }
}

TEST_F(MCPToolsTest, AnApprovalTokenStillApprovesThroughTheTool) {
    const test::TestEd25519Key key;
    putJob(
        "com.example.t",
        JobDefinition::decode(R"({"label":"com.example.t","argv":["/bin/echo"],"triggers":{"interval":600}})")
            .encoded());
    const std::string hash = sha("com.example.t");
    const std::string tokenDir = dir.path() + "/tokens";
    ASSERT_EQ(::mkdir(tokenDir.c_str(), 0700), 0);
    ApprovalToken token{
        "com.example.t", hash, 1'700'000'000 - 10, 1'700'000'000 + 600, "nonce-1", "run", "tier", {}, {}};
    token.signature = key.sign(ApprovalTokens::canonical(token));
    test::writeFile(ApprovalTokenStore::tokenPath(tokenDir, "com.example.t", hash),
                    ApprovalTokens::fileBytes(token));
    adjust = [&](CtlEnvironment& env) {
        env.approvalPublicKey = key.publicKey();
        env.approvalTokenDir = tokenDir;
        env.spendViaHelper = [](const std::string&, const std::string&) { return true; };
    };
    const Result r =
        call("request_owner_approval", R"({"label":"com.example.t","sha256":")" + hash + R"("})");
    EXPECT_FALSE(r.isError) << r.text;
    EXPECT_EQ(at(r.json, "action"), JSONValue("approved"));
    EXPECT_TRUE(approved("com.example.t"));
}

TEST_F(MCPToolsTest, EditScheduleLeavesTheEditedJobUnapproved) {
    putApproved("com.example.e");
    ASSERT_TRUE(approved("com.example.e"));
    const Result r = call("edit_schedule", R"({"label":"com.example.e","every":"2h"})");
    ASSERT_FALSE(r.isError) << r.text;
    EXPECT_EQ(JobDefinition::decode(test::readFile(jobPath("com.example.e"))).triggers.interval,
              std::optional<std::int64_t>(7200));
    EXPECT_FALSE(approved("com.example.e"));
}

TEST_F(MCPToolsTest, ReadOnlyServerRefusesChangesAndRunsNoVerb) {
    putApproved("com.example.r");
    const Result r = call("disable_job", R"({"label":"com.example.r"})", true);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text,
              R"({"ok":false,"error":{"code":"readOnly","message":"tool 'disable_job' is disabled in )"
              R"(--read-only MCP mode"}})");
    EXPECT_TRUE(JobDefinition::decode(test::readFile(jobPath("com.example.r"))).enabled);
}

TEST_F(MCPToolsTest, AListThatWouldExpandWithoutBoundIsRefusedAndTheSessionGoesOn) {
    // About 1 MB that would expand to half a terabyte: 19 nested arrays, each
    // holding its child twice, over a 1 MB string; and 1 KB that would expand
    // to 64 MB.
    const std::string bomb = dir.file("bomb.plist");
    test::writeFile(bomb, test::plistBomb(19, 1'000'000, "com.owner.bomb"));
    const std::string smallBomb = dir.file("small-bomb.plist");
    test::writeFile(smallBomb, test::plistBomb(16, 1000, "com.owner.small"));
    // About 200 bytes that hold 823,543 values.
    const std::string values = dir.file("values.plist");
    test::writeFile(values, test::plistValueBomb(7, 7, "com.owner.values"));
    const std::string sound = dir.file("sound.plist");
    test::writeFile(sound,
                    "<plist version=\"1.0\"><dict><key>Label</key><string>com.owner.sound</string>"
                    "<key>ProgramArguments</key><array><string>" +
                        dir.path() + "/bin/tool</string></array></dict></plist>");
    const auto importCall = [](int id, const std::string& path) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":"import_plist","arguments":{"path":")" + path +
               R"(","dryRun":true}}})" + "\n";
    };
    const std::string input =
        importCall(1, smallBomb) + importCall(2, bomb) + importCall(3, values) + importCall(4, sound);
    std::size_t taken = 0;
    std::vector<JSONValue> replies;
    const CtlMCPServer server(environment(), support, false);
    server.serve(
        [&]() -> std::optional<std::uint8_t> {
            if (taken >= input.size()) {
                return std::nullopt;
            }
            return static_cast<std::uint8_t>(input[taken++]);
        },
        [&](const std::string& answer) {
            auto parsed = json::parse(answer);
            ASSERT_TRUE(parsed.ok()) << answer;
            auto text = json::parse(at(parsed.value(), "result.content.0.text").asString());
            ASSERT_TRUE(text.ok()) << answer;
            replies.push_back(JSONValue::object({{"id", at(parsed.value(), "id")},
                                                 {"isError", at(parsed.value(), "result.isError")},
                                                 {"text", std::move(text).value()}}));
        });
    ASSERT_EQ(replies.size(), 4u);
    const struct {
        std::string path;
        std::size_t limit;
    } refused[] = {{smallBomb, 1048576}, {bomb, 67108864}, {values, 1048576}};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::string& path = refused[k].path;
        EXPECT_EQ(at(replies[k], "id"), JSONValue(static_cast<std::int64_t>(k + 1)));
        EXPECT_EQ(at(replies[k], "isError"), JSONValue(true)) << path;
        EXPECT_EQ(at(replies[k], "text.error.code"), JSONValue("invalidDefinition")) << path;
        EXPECT_EQ(
            at(replies[k], "text.error.message"),
            JSONValue("cannot import " + path + ": notAPropertyList (decoded, it would take more than " +
                      std::to_string(refused[k].limit) + " bytes of memory, the most a list of " +
                      std::to_string(test::readFile(path).size()) + " bytes may take)"));
    }
    EXPECT_EQ(at(replies[3], "id"), JSONValue(4));
    EXPECT_EQ(at(replies[3], "isError"), JSONValue(false));
    EXPECT_EQ(at(replies[3], "text.label"), JSONValue("com.owner.sound"));
    EXPECT_FALSE(exists(support + "/jobs"));
}

// Runs `body` in a child whose descriptor 0 reads `input` from a pipe that
// stays open for writing; the child's status is the body's.
int withStandardInput(const std::string& input, const std::function<int(int writeEnd)>& body) {
    return test::runInChild([&] {
        int fds[2];
        if (::pipe(fds) != 0 || ::dup2(fds[0], STDIN_FILENO) < 0) {
            return 90;
        }
        ::close(fds[0]);
        if (::write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
            return 91;
        }
        return body(fds[1]);
    });
}

TEST_F(MCPToolsTest, DumpToolsPrintsTheCatalogueWithoutReadingInput) {
    const int status = withStandardInput("{}\n", [&](int) {
        const std::int32_t code = ctlMain({"mcp", "--dump-tools", "--read-only"}, environment());
        if (code != 0 || captured->out != CtlMCPServer::toolsListJSON(true) + "\n") {
            return 1;
        }
        ::fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
        char left[8];
        return ::read(STDIN_FILENO, left, sizeof left) == 3 ? 0 : 2;  // the input is still there
    });
    EXPECT_EQ(status, 0);
}

TEST_F(MCPToolsTest, ServingStandardInputEndsAtItsEndWithStatusZero) {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const int status = withStandardInput(
        ping + "\n" + "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping,
        [&](int writeEnd) {
            ::close(writeEnd);
            const std::int32_t code = ctlMain({"--support-dir", support, "mcp"}, environment());
            const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
            return code == 0 && captured->out == pong + "\nContent-Length: 36\r\n\r\n" + pong ? 0 : 1;
        });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace marnow
