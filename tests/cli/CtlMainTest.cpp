#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "cli/CtlExit.hpp"
#include "cli/CtlHelp.hpp"
#include "cli/CtlMain.hpp"
#include "cli/CtlParser.hpp"
#include "core/json/JSON.hpp"
#include "tests/cli/CtlTestSupport.hpp"

namespace marnow {
namespace {

using Args = std::vector<std::string>;

JSONValue parsed(std::string_view text) {
    auto result = json::parse(text);
    EXPECT_TRUE(result.ok()) << text;
    return result.ok() ? std::move(result).value() : JSONValue();
}

class CtlMainTest : public ::testing::Test {
  protected:
    test::TempDir dir{"ctl-main"};
    std::shared_ptr<test::Captured> captured = std::make_shared<test::Captured>();

    std::int32_t run(Args args, bool json = false) {
        *captured = test::Captured{};
        args.insert(args.begin(), {"--support-dir", dir.path()});
        if (json) {
            args.push_back("--json");
        }
        return ctlMain(args, test::capturedEnvironment(captured, dir.path()));
    }
    std::string socketPath() const { return dir.path() + "/run/control.sock"; }
};

struct VerbCase {
    Args args;
    IPCRequest request;  // the request the daemon must see (id filled in)
    std::string result;  // the daemon's result as JSON text
    std::string text;    // what the tool prints without --json
    // The text asks the daemon which job files wait for approval too.
    bool countsWaitingFiles = false;
};

IPCRequest req(IPCVerb verb, std::optional<std::string> label = std::nullopt) {
    IPCRequest r;
    r.id = "ctl-" + std::to_string(::getpid());
    r.verb = verb;
    r.label = std::move(label);
    return r;
}

TEST_F(CtlMainTest, DaemonVerbsPrintTextOrOneJSONLine) {
    IPCRequest kick = req(IPCVerb::kickstart, "web");
    kick.kill = true;
    IPCRequest force = req(IPCVerb::enable, "web");
    force.force = true;
    IPCRequest tail = req(IPCVerb::tail, "web");
    tail.stream = IPCLogStream::stdErr;
    tail.lines = 3;
    const std::vector<VerbCase> cases = {
        {{"list"},
         req(IPCVerb::list),
         R"([{"label":"web","enabled":true,"runnable":true,"phase":"running","pid":9,"notes":"x"}])",
         "LABEL  STATE    PID  NEXT RUN  LAST EXIT  NOTE\nweb    running    9  -         -\n\n1 job: 1 "
         "enabled, 1 running\n",
         true},
        {{"ls"}, req(IPCVerb::list), R"({"not":"an array"})", "no jobs\n", true},
        {{"status", "web"},
         req(IPCVerb::status, "web"),
         R"({"label":"web","enabled":false})",
         "web\n  state      off\n  enabled    no\n  schedule   manual\n  next run   -\n  last exit  -\n"
         "  program    -\n  stdout     -\n  stderr     -\n"},
        {{"start", "-k", "web"}, kick, R"({"label":"web","action":"restarted"})", "web  restarted\n"},
        {{"kickstart", "web"}, req(IPCVerb::kickstart, "web"), R"({"label":"web"})", "web  kickstart\n"},
        {{"run-now", "web"},
         req(IPCVerb::runNow, "web"),
         R"({"label":"web","action":"started","warning":"slow"})",
         "web  started\nwarning: slow\n"},
        {{"stop", "web"},
         req(IPCVerb::stop, "web"),
         R"({"label":"web","action":"stopping"})",
         "web  stopping\n"},
        {{"enable", "--force", "web"},
         force,
         R"({"label":"web","enabled":true,"changed":true})",
         "web  enabled\n"},
        {{"disable", "web"},
         req(IPCVerb::disable, "web"),
         R"({"label":"web","enabled":false,"changed":false})",
         "web  disabled (no change)\n"},
        {{"reload"}, req(IPCVerb::reload), R"({"jobs":4,"invalid":1})", "reloaded: 4 job(s), 1 invalid\n"},
        {{"tail", "web", "stderr", "-n", "3"},
         tail,
         R"({"lines":["one","two\u001b[31m"],"truncated":false})",
         "one\ntwo\\x1b[31m\n"},
        {{"notices"}, req(IPCVerb::absorbed), R"({"absorbed":[]})", "no notices\n"},
        {{"health"},
         req(IPCVerb::health),
         R"({"pid":3,"alerts":["check \u202e"]})",
         "  status           ok\n  pid              3\n  uptime           0s\n  jobs             0 (0 "
         "enabled, 0 running, 0 invalid)\n"
         "  watchdog         0 s\n  concurrency cap  none\n\nALERTS\n  ! check \\u{202e}\n"},
    };
    for (const auto& c : cases) {
        const JSONValue result = parsed(c.result);
        test::FakeDaemon daemon(dir.path(),
                                [&](const IPCRequest& r) { return IPCResponse::success(r.id, result); });
        EXPECT_EQ(run(c.args), 0) << c.args[0];
        EXPECT_EQ(captured->out, c.text) << c.args[0];
        EXPECT_EQ(captured->err, "");
        EXPECT_EQ(run(c.args, true), 0) << c.args[0];
        EXPECT_EQ(captured->out, encodeJSONLine(result) + "\n") << c.args[0];
        EXPECT_EQ(captured->outWrites, 1);
        const auto requests = daemon.requests();
        ASSERT_EQ(requests.size(), c.countsWaitingFiles ? 3u : 2u);
        EXPECT_EQ(requests[0], c.request) << c.args[0];
        if (c.countsWaitingFiles) {
            EXPECT_EQ(requests[1], req(IPCVerb::absorbed)) << c.args[0];
        }
        EXPECT_EQ(requests.back(), c.request) << c.args[0];
    }
}

// A job file that waits for approval is not invisible: list counts the
// files the daemon found waiting, and a verb naming one the daemon runs no
// version of yet says it waits (exit 25) instead of "no job with the label 'fresh'".
TEST_F(CtlMainTest, FilesThatWaitForApprovalAreCountedAndNamed) {
    const JSONValue rows = parsed(R"([{"label":"web","enabled":true,"runnable":true,"phase":"idle"}])");
    const JSONValue absorbed =
        parsed(R"({"absorbed":[],"pending":[],"unapproved":[{"label":"fresh","sha256":"ab"},
                                                           {"label":"web","sha256":"cd"}]})");
    test::FakeDaemon daemon(dir.path(), [&](const IPCRequest& r) {
        switch (r.verb) {
            case IPCVerb::list:
                return IPCResponse::success(r.id, rows);
            case IPCVerb::absorbed:
                return IPCResponse::success(r.id, absorbed);
            default:
                return IPCResponse::failure(r.id,
                                            IPCError(IPCErrorCode::unknownLabel,
                                                     "no job with the label '" + r.label.value_or("") + "'"));
        }
    });
    ASSERT_EQ(run({"list"}), 0);
    EXPECT_EQ(captured->out,
              "LABEL  STATE  PID  NEXT RUN  LAST EXIT  NOTE\n"
              "web    idle     -  -         -\n"
              "\n"
              "1 job: 1 enabled, 0 running\n"
              "2 job files wait for approval: marnowctl approve --list\n");
    // --json prints the daemon's answer as it is.
    ASSERT_EQ(run({"list"}, true), 0);
    EXPECT_EQ(captured->out, encodeJSONLine(rows) + "\n");

    for (const Args& args : {Args{"status", "fresh"}, Args{"kickstart", "fresh"}, Args{"enable", "fresh"}}) {
        EXPECT_EQ(run(args), CtlExit::unapproved) << args[0];
        EXPECT_EQ(captured->err,
                  "marnowctl: jobs/fresh.json waits for your approval: marnowctl approve fresh\n");
    }
    EXPECT_EQ(run({"status", "fresh"}, true), CtlExit::unapproved);
    EXPECT_EQ(parsed(captured->out).find("error")->find("code")->asString(), "unapproved");
    // A label with no file waiting stays unknown.
    EXPECT_EQ(run({"status", "ghost"}), CtlExit::code(IPCErrorCode::unknownLabel));
    EXPECT_EQ(captured->err, "marnowctl: no job with the label 'ghost'\n");
}

TEST_F(CtlMainTest, AResponseWithoutResultIsNull) {
    test::FakeDaemon daemon(dir.path(),
                            [](const IPCRequest& r) { return IPCResponse::success(r.id, nullptr); });
    EXPECT_EQ(run({"list"}, true), 0);
    EXPECT_EQ(captured->out, "null\n");
    EXPECT_EQ(run({"reload"}), 0);
    EXPECT_EQ(captured->out, "ok\n");
}

TEST_F(CtlMainTest, DaemonErrorsExitTenPlusTheCodesPosition) {
    for (const IPCErrorCode code : kAllIPCErrorCodes) {
        test::FakeDaemon daemon(dir.path(), [&](const IPCRequest& r) {
            return IPCResponse::failure(r.id, IPCError(code, "refused: \x1b[2J"));
        });
        const std::int32_t expected = 10 + ipcErrorCodePosition(code);
        const std::string word(rawValue(code));
        EXPECT_EQ(run({"status", "web"}), expected) << word;
        EXPECT_EQ(captured->out, "");
        EXPECT_EQ(captured->err, "marnowctl: refused: \\x1b[2J\n") << word;
        EXPECT_EQ(run({"health"}, true), expected) << word;
        EXPECT_EQ(captured->err, "");
        EXPECT_EQ(parsed(captured->out),
                  JSONValue::object(
                      {{"ok", false},
                       {"exitCode", expected},
                       {"error", JSONValue::object({{"code", word}, {"message", "refused: \x1b[2J"}})}}));
    }
}

// A log the daemon could not read is a failure with its reason, not an empty
// output and status 0: 66 when the job keeps no such log or it is not there,
// 74 when it cannot be read. An empty log stays an empty success.
TEST_F(CtlMainTest, TailOfALogThatGaveNothingSaysWhy) {
    struct Case {
        std::string problem;  // the daemon's `problem`, JSON text
        std::int32_t exit;
        std::string code;
        std::string message;
    };
    const std::string denied =
        "cannot read /var/log/x.log: Permission denied; a root job's log is root's: read it with sudo";
    const std::vector<Case> cases = {
        {"null", 0, "", ""},
        {R"({"code":"unreadable","message":")" + denied + R"("})", CtlExit::unreadable, "unreadable", denied},
        {R"({"code":"missing","message":"cannot read /l/x.log: No such file or directory"})",
         CtlExit::noInput, "missing", "cannot read /l/x.log: No such file or directory"},
        {R"({"code":"noLog","message":"web has no stderr log: its job file names no stderr path"})",
         CtlExit::noInput, "noLog", "web has no stderr log: its job file names no stderr path"},
        // A word this tool does not know yet is still a failure to read.
        {R"({"code":"gone","message":"cannot read /l/x.log: \u001b[2J"})", CtlExit::unreadable, "gone",
         "cannot read /l/x.log: \\x1b[2J"},
    };
    for (const Case& c : cases) {
        const JSONValue result = parsed(R"({"lines":[],"truncated":false,"problem":)" + c.problem + "}");
        test::FakeDaemon daemon(dir.path(),
                                [&](const IPCRequest& r) { return IPCResponse::success(r.id, result); });
        EXPECT_EQ(run({"tail", "web"}), c.exit) << c.problem;
        EXPECT_EQ(captured->out, "") << c.problem;
        EXPECT_EQ(captured->err, c.exit == 0 ? "" : "marnowctl: " + c.message + "\n") << c.problem;

        EXPECT_EQ(run({"tail", "web"}, true), c.exit) << c.problem;
        EXPECT_EQ(captured->err, "");
        if (c.exit == 0) {
            EXPECT_EQ(captured->out, encodeJSONLine(result) + "\n");
        } else {
            const JSONValue report = parsed(captured->out);
            EXPECT_EQ(report.find("exitCode")->asInt(), c.exit);
            EXPECT_EQ(report.find("error")->find("code")->asString(), c.code);
            EXPECT_EQ(report.find("error")->find("message")->asString(),
                      parsed(c.problem).find("message")->asString());
        }
    }
}

TEST_F(CtlMainTest, UnreachableDaemonExits69WithTheHint) {
    const std::string message = "cannot reach the daemon at " + socketPath() + ": " + std::strerror(ENOENT);
    // The hint says how to start the daemon, as the README does.
    const std::string hint =
        "Is the daemon running? Start it with 'marnowd' (it stays in the foreground), or in the background "
        "with its log:\n"
        "    nohup marnowd >>~/marnowd.log 2>&1 &\n"
        "  The job files can still be edited with add, remove, import and edit-schedule.";
    for (const Args& args : {Args{"list"}, Args{"health"}, Args{"tail", "x"}, Args{"notices"}}) {
        EXPECT_EQ(run(args), 69);
        EXPECT_EQ(captured->out, "");
        EXPECT_EQ(captured->err, "marnowctl: " + message + "\n  " + hint + "\n");
        EXPECT_EQ(captured->errWrites, 1);
        EXPECT_EQ(run(args, true), 69);
        EXPECT_EQ(captured->out,
                  encodeJSONLine(JSONValue::object(
                      {{"ok", false},
                       {"exitCode", 69},
                       {"error", JSONValue::object({{"code", "daemonUnreachable"},
                                                    {"message", message + "\n  " + hint}})}})) +
                      "\n");
    }
}

// A daemon that took the connection but gave no answer runs: marnowctl says
// so, and does not advise starting a second one.
TEST_F(CtlMainTest, ADaemonThatDoesNotAnswerIsNotToldToStart) {
    ASSERT_EQ(::mkdir((dir.path() + "/run").c_str(), 0700), 0);
    test::RawServer server(socketPath(), [](int fd) { test::RawServer::readLine(fd); });
    EXPECT_EQ(run({"list"}), 69);
    const std::string message = "the daemon at " + socketPath() +
                                " is running but does not answer: the daemon closed the connection without "
                                "answering";
    const std::string hint =
        "It took the connection but gave no answer. Try again in a moment; its log says what it is doing.\n"
        "  Starting a second marnowd does not help: it refuses while this one runs. If this one stays "
        "silent, "
        "end it (kill the marnowd process) and start marnowd again.\n"
        "  The job files can still be edited with add, remove, import and edit-schedule.";
    EXPECT_EQ(captured->err, "marnowctl: " + message + "\n  " + hint + "\n");
    EXPECT_EQ(captured->err.find("Start it with"), std::string::npos);
    EXPECT_EQ(run({"list"}, true), 69);
    EXPECT_EQ(parsed(captured->out).find("error")->find("code")->asString(), "daemonNotAnswering");
}

TEST_F(CtlMainTest, BrokenAnswerIsAProtocolFailure) {
    ASSERT_EQ(::mkdir((dir.path() + "/run").c_str(), 0700), 0);
    test::RawServer server(socketPath(), [](int fd) {
        test::RawServer::readLine(fd);
        test::RawServer::writeAll(fd, "hello\n");
    });
    EXPECT_EQ(run({"list"}), 1);
    EXPECT_EQ(captured->err, "marnowctl: the daemon answered with something that is not a response\n");
}

TEST_F(CtlMainTest, UsageErrorsAreReportedOnce) {
    EXPECT_EQ(ctlMain({"bogus"}, test::capturedEnvironment(captured, dir.path())), 64);
    EXPECT_EQ(captured->out, "");
    EXPECT_EQ(captured->err, "marnowctl: unknown verb 'bogus'\n  Try 'marnowctl help'.\n");

    // the JSON wish sees every argument, also after "--"
    *captured = test::Captured{};
    EXPECT_EQ(ctlMain({"status", "--", "--json"}, test::capturedEnvironment(captured, dir.path())), 64);
    EXPECT_EQ(captured->err, "");
    EXPECT_EQ(
        captured->out,
        R"({"error":{"code":"usage","message":"status takes no arguments after --\n  Try 'marnowctl help'."},)"
        R"("exitCode":64,"ok":false})"
        "\n");

    // a correct line with --json only after "--" runs without JSON output:
    // the job gets "--json" as its argument
    EXPECT_EQ(run({"add", "--label", "a", "--program", "/bin/p", "--manual", "--", "--json"}), 0);
    EXPECT_EQ(captured->out.rfind("added a\n", 0), 0u) << captured->out;
    EXPECT_EQ(captured->err, "");
}

TEST_F(CtlMainTest, VerbsOfLaterSubsystemsAreRefused) {
    const std::string hex(64, 'a');
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"helper", "status"}, "helper"},
    };
    for (const auto& [args, verb] : cases) {
        EXPECT_EQ(run(args, true), 1) << verb;
        EXPECT_EQ(captured->out,
                  encodeJSONLine(JSONValue::object(
                      {{"ok", false},
                       {"exitCode", 1},
                       {"error", JSONValue::object(
                                     {{"code", "notAvailable"},
                                      {"message", "'" + verb + "' is not available in this build"}})}})) +
                      "\n");
    }
}

TEST_F(CtlMainTest, HelpTexts) {
    const std::string general = CtlHelp::general() + "\n";
    for (const Args& args : {Args{"help"}, Args{"--help"}, Args{"-h"}, Args{"--json", "help"}}) {
        EXPECT_EQ(run(args), 0);
        EXPECT_EQ(captured->out, general) << args.back();
    }
    EXPECT_EQ(general.substr(general.rfind('\n', general.size() - 2) + 1),
              "Codes 10-21 are the daemon's own error codes, one each.\n");
    EXPECT_NE(general.find("(default: ~/Library/Application Support/com.tandry.quillon)"), std::string::npos);
    EXPECT_EQ(
        general.rfind("marnowctl - command-line client of the Marnow scheduler\n\nusage: marnowctl [--json] "
                      "[--support-dir DIR] <verb> [arguments]\n\n",
                      0),
        0u);
    EXPECT_EQ(general.find("Touch ID"), std::string::npos) << "this build asks for the password";

    // Every verb has its own entry, shown by 'help <verb>' and '<verb> --help' alike.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"list", " list"},
        {"status", " status <label>"},
        {"kickstart", " kickstart [-k] <label>   (also: start)"},
        {"run-now", " run-now <label>"},
        {"stop", " stop <label>"},
        {"enable", " enable [--force] <label>"},
        {"disable", " disable <label>"},
        {"reload", " reload"},
        {"tail", " tail <label> [stdout|stderr] [-n N]"},
        {"health", " health"},
        {"notices", " notices   (also: absorbed)"},
        {"add", " add --label L --program P [--arg A]... <schedule> [options] [-- more args...]"},
        {"remove", " remove [--yes] <label>"},
        {"import", " import [--dry-run] <plist>"},
        {"edit-schedule",
         " edit-schedule [--yes] <label> (--every D | --continuous | --calendar SPEC | --off | --on)"},
        {"approve", " approve --list | <label> [--sha256 HASH] | --all [--expect DIGEST]"},
        {"ledger", " ledger resign | key-fingerprint | rekey | rebuild [--yes --expect DIGEST]"},
        {"migrate",
         " migrate <label> --to shadow|cutover|retired [--verify-timeout S] [--accept-exit N]...\n       "
         "marnowctl migrate --reconcile-native [--dry-run]"},
        {"rollback", " rollback <label> | --all"},
        {"helper", " helper register | status"},
        {"mcp", " mcp [--read-only] [--dump-tools]"},
    };
    EXPECT_EQ(entries.size(), CtlParser::verbTable().size()) << "a verb without its help entry";
    for (const auto& [verb, synopsis] : entries) {
        EXPECT_TRUE(CtlParser::verbTable().contains(verb)) << verb;
        EXPECT_EQ(run({"help", verb}), 0);
        const std::string viaHelp = captured->out;
        EXPECT_EQ(viaHelp.rfind("usage: marnowctl" + synopsis + "\n\n", 0), 0u) << verb;
        // The exit-code table stays in 'help'; an entry points at it.
        EXPECT_EQ(viaHelp.find("Exit codes:\n"), std::string::npos) << verb;
        EXPECT_EQ(viaHelp.substr(viaHelp.size() - CtlHelp::kExitCodesPointer.size() - 3),
                  "\n\n" + std::string(CtlHelp::kExitCodesPointer) + "\n")
            << verb;
        EXPECT_EQ(viaHelp.find("Touch ID"), std::string::npos) << verb;
        EXPECT_EQ(run({verb, "--help"}), 0);
        EXPECT_EQ(captured->out, viaHelp) << verb;
        // every line fits 130 columns
        std::size_t start = 0;
        while (start < viaHelp.size()) {
            const auto end = viaHelp.find('\n', start);
            EXPECT_LE(end - start, 130u) << verb << ": " << viaHelp.substr(start, end - start);
            start = end + 1;
        }
    }
    // An alias after 'help' is its verb; anything else is a usage error.
    for (const auto& [alias, verb] : std::vector<std::pair<std::string, std::string>>{
             {"start", "kickstart"}, {"rm", "remove"}, {"ls", "list"}, {"absorbed", "notices"}}) {
        EXPECT_EQ(run({"help", alias}), 0);
        EXPECT_EQ(captured->out, CtlHelp::text(verb)) << alias;
    }
    EXPECT_EQ(run({"help", "ledger", "resign"}), 0);
    EXPECT_EQ(captured->out, CtlHelp::text(std::string("ledger")));
    for (const Args& args : {Args{"help", "nosuchverb"}, Args{"help", "help"}}) {
        EXPECT_EQ(run(args), 64) << args.back();
        EXPECT_EQ(captured->out, "");
        EXPECT_EQ(captured->err, "marnowctl: no help for '" + args.back() +
                                     "': it is not a verb (the verbs are in 'marnowctl help')\n  Try "
                                     "'marnowctl help'.\n");
    }
    EXPECT_EQ(run({"--help", "approv"}), 64);
    EXPECT_EQ(captured->err,
              "marnowctl: no help for 'approv': it is not a verb (did you mean 'approve'?)\n  Try 'marnowctl "
              "help'.\n");
    EXPECT_EQ(run({"rm", "-h"}), 0);
    EXPECT_EQ(captured->out, CtlHelp::text(std::string("remove")));
    EXPECT_NE(CtlHelp::text(std::string("add"))
                  .find("(logs default to ~/Library/Logs/com.tandry.quillon/<label>.out.log)"),
              std::string::npos);
    std::size_t start = 0;
    while (start < general.size()) {
        const auto end = general.find('\n', start);
        EXPECT_LE(end - start, 130u) << general.substr(start, end - start);
        start = end + 1;
    }
}

// The exit-code table's entry for 23 names every command that exits 23
// (CtlExit::conflict), so none of them leaves its owner guessing.
TEST_F(CtlMainTest, TheExitTableNamesEveryConflict) {
    const std::string general = CtlHelp::general();
    const auto from = general.find("\n  23  ");
    const auto to = general.find("\n  24  ");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::string entry = general.substr(from, to - from);
    for (std::size_t at = entry.find("\n      "); at != std::string::npos; at = entry.find("\n      ")) {
        entry.replace(at, 7, " ");
    }
    for (const char* names :
         {"the job file changed while you edited it", "approve --sha256", "approve --all --expect",
          "ledger rebuild --expect", "ledger resign", "already signed or was migrated once",
          "ledger key-fingerprint", "ledger rekey", "migrate"}) {
        EXPECT_NE(entry.find(names), std::string::npos) << names << " in\n" << entry;
    }
}

// The version the build's project declares: "project(Marnow VERSION x.y.z".
std::string projectVersion() {
    const std::string text = test::readFile(std::string(MARNOW_SOURCE_DIR) + "/CMakeLists.txt");
    const std::string key = "project(Marnow VERSION ";
    const auto at = text.find(key);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + key.size();
    return text.substr(start, text.find_first_of(" )", start) - start);
}

TEST_F(CtlMainTest, VersionIsTheProjects) {
    const std::string line = "marnowctl " + projectVersion() + "\n";
    for (const Args& args :
         {Args{"--version"}, Args{"--json", "--version"}, Args{"--version", "--verbose"}}) {
        EXPECT_EQ(run(args), 0) << args[0];
        EXPECT_EQ(captured->out, line);
        EXPECT_EQ(captured->err, "");
    }
    EXPECT_EQ(run({"--version", "list"}), 64);
    EXPECT_EQ(captured->err, "marnowctl: --version takes no arguments\n  Try 'marnowctl help'.\n");
}

TEST(CtlFailureTest, ReportsAndJSONLines) {
    auto captured = std::make_shared<test::Captured>();
    const CtlEnvironment env = test::capturedEnvironment(captured, "/h");
    EXPECT_EQ(CtlFailure(27, "verifyFailed", "bad\tthing", {"detail\x07"}).report(false, env), 27);
    EXPECT_EQ(captured->err, "marnowctl: bad\\tthing\n  detail\\x07\n");
    EXPECT_EQ(CtlFailure(29, "migrationFailed", "printed", {}, true).report(true, env), 29);
    EXPECT_EQ(captured->out, "");
    EXPECT_EQ(encodeJSONLine(JSONValue(std::nan(""))), "{}");
    EXPECT_EQ(encodeJSONLine(JSONValue::object({{"b", "/x/"}, {"a", std::string("\xff")}})),
              "{\"a\":\"\xEF\xBF\xBD\",\"b\":\"/x/\"}");
    static_assert(CtlExit::code(IPCErrorCode::unknownLabel) == 16);
    static_assert(CtlExit::code(IPCErrorCode::internal) == 21);
}

}  // namespace
}  // namespace marnow
