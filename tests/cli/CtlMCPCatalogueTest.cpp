// The MCP tool catalogue: what agents are shown, and the argument vector each
// call builds (or the refusal of its arguments).
#include <gtest/gtest.h>

#include "cli/CtlCommand.hpp"
#include "cli/CtlExit.hpp"
#include "cli/CtlMCPServer.hpp"
#include "core/json/JSON.hpp"
#include "tests/cli/MCPTestSupport.hpp"

namespace marnow {
namespace {

using Argv = std::vector<std::string>;
using test::at;

JSONValue parsed(const std::string& text) {
    auto result = json::parse(text);
    EXPECT_TRUE(result.ok()) << text;
    return result.ok() ? std::move(result).value() : JSONValue();
}

const ToolSpec& spec(const std::string& name) {
    for (const auto& tool : CtlMCPServer::tools()) {
        if (tool.name == name) {
            return tool;
        }
    }
    throw std::runtime_error("no tool " + name);
}

// The shared label property, spelled out once.
const std::string kLabel =
    R"("label":{"description":"Job reverse-DNS label (e.g. com.example.nightly-sync).","type":"string"})";
const std::string kNone = R"({"additionalProperties":false,"properties":{},"type":"object"})";
std::string labelOnly(const std::string& more = "") {
    return R"({"additionalProperties":false,"properties":{)" + more + kLabel +
           R"(},"required":["label"],)"
           R"("type":"object"})";
}

TEST(MCPCatalogueTest, FifteenToolsInOrderWithTheirTextsHintsAndSchemas) {
    struct Expected {
        std::string name, title;
        bool readOnly, idempotent;
        std::string description, schema;
    };
    const std::vector<Expected> expected = {
        {"health", "Scheduler Health", true, true,
         "Read scheduler daemon health, active alerts, governor load, and signed-ledger status.", kNone},
        {"list_jobs", "List Jobs", true, true,
         "List all managed jobs with enabled state, current phase, next scheduled fire time, and last exit "
         "status.",
         kNone},
        {"job_status", "Job Status", true, true,
         "Inspect detailed runtime state, skip reason, crash-loop level, schedule, and log paths for a "
         "single "
         "job.",
         labelOnly()},
        {"tail_logs", "Tail Job Logs", true, true,
         "Read the last N lines (1..500, default 50) of a job's stdout or stderr log.",
         R"({"additionalProperties":false,"properties":{)" + kLabel +
             R"(,"lines":{"maximum":500,"minimum":1,"type":"integer"},"stream":{"enum":["stdout","stderr"],)"
             R"("type":"string"}},"required":["label"],"type":"object"})"},
        {"notices", "LaunchAgent Notices", true, true,
         "List absorbed plists and native ~/Library/LaunchAgents plists that have not been imported yet.",
         kNone},
        {"list_pending_approvals", "Pending Approvals", true, true,
         "List unapproved job files waiting for human review, including exact sha256 hashes, argv, and "
         "dangerous env flags.",
         kNone},
        {"kickstart_job", "Kickstart Job", false, false,
         "Immediately start an approved job (pass kill=true to terminate and restart an already-running "
         "copy).",
         labelOnly(R"("kill":{"description":"Stop a running instance before starting.","type":"boolean"},)")},
        {"run_now", "Run Job Now", false, false,
         "Start an approved job immediately if idle; refuses if already running.", labelOnly()},
        {"stop_job", "Stop Job", false, true,
         "Stop the current run of a job without disabling future scheduled runs.", labelOnly()},
        {"enable_job", "Enable Job", false, true,
         "Enable an approved job (refuses if a native launchd copy of the same label is still loaded).",
         labelOnly()},
        {"disable_job", "Disable Job", false, true,
         "Disable a job and stop any currently running instance. A changed or invalid job file that waits "
         "on disk is moved to the trash (the answer names where) and the approved version is switched off.",
         labelOnly()},
        {"propose_job", "Propose Scheduled Job", false, false,
         "Create a new disabled, unapproved job definition instead of writing a raw LaunchAgent plist. "
         "Follow with list_pending_approvals, then ask the owner to approve it with 'marnowctl approve "
         "<label>' at a terminal of their own.",
         R"({"additionalProperties":false,"properties":{"args":{"items":{"type":"string"},"type":"array"},)"
         R"("atStart":{"description":"Also fire when the scheduler starts.","type":"boolean"},)"
         R"("calendar":{"description":"Calendar specs such as 'daily 03:30' or 'weekdays 08:00'.","items":)"
         R"({"type":"string"},"type":"array"},"continuous":{"description":"Keep the process running )"
         R"(continuously.","type":"boolean"},"env":{"additionalProperties":{"type":"string"},"type":"object"},)"
         R"("envKeychain":{"additionalProperties":{"type":"string"},"description":"Map ENV_NAME -> account )"
         R"(name of an item in the owner's keychain file (never pass literal secrets).","type":"object"},)"
         R"("every":{"description":"Interval )"
         R"(duration such as 90s, 15m, 2h, 1d.","type":"string"},)" +
             kLabel +
             R"(,"manual":{"description":"Run only on manual kickstart.","type":"boolean"},"notes":{"type":)"
             R"("string"},"program":{"description":"Absolute executable path (e.g. /bin/bash or )"
             R"(/usr/bin/python3).","type":"string"},"stderr":{"type":"string"},"stdout":{"type":)"
             R"("string"},"watchPaths":{"items":{"type":"string"},"type":"array"},"workingDirectory":{"type":)"
             R"("string"}},"required":["label","program"],"type":"object"})"},
        {"import_plist", "Import Launchd Plist", false, true,
         "Import a native launchd plist into the scheduler as a disabled, unapproved job (or pass "
         "dryRun=true to "
         "preview).",
         R"({"additionalProperties":false,"properties":{"dryRun":{"type":"boolean"},"path":{"description":)"
         R"("Absolute path to the .plist file.","type":"string"}},"required":["path"],"type":"object"})"},
        {"edit_schedule", "Edit Job Schedule", false, true,
         "Update a job's schedule (--every, --calendar, --continuous, --off, --on); the changed job waits "
         "unapproved until human confirmation, and its approved version keeps running until then. off=true "
         "instead switches off the version that runs, as disable_job does.",
         R"({"additionalProperties":false,"properties":{"calendar":{"items":{"type":"string"},"type":"array"},)"
         R"("continuous":{"type":"boolean"},"every":{"type":"string"},)" +
             kLabel +
             R"(,"off":{"type":"boolean"},"on":{"type":"boolean"}},"required":["label"],"type":"object"})"},
        {"request_owner_approval", "Request Owner Approval", false, true,
         "Ask for the owner's approval of an unapproved job file at its exact sha256. On this system nobody "
         "is prompted (a password typed where the agent runs could reach the agent): it refuses unless the "
         "approval helper issued a token. Ask the owner to run 'marnowctl approve <label>' at a terminal of "
         "their own instead.",
         R"({"additionalProperties":false,"properties":{)" + kLabel +
             R"(,"sha256":{"description":"64-char lowercase hex sha256 from list_pending_approvals.","type":)"
             R"("string"}},"required":["label","sha256"],"type":"object"})"},
    };

    const JSONValue list = parsed(CtlMCPServer::toolsListJSON(false));
    ASSERT_EQ(at(list, "tools").asArray().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        const JSONValue& tool = at(list, "tools." + std::to_string(i));
        EXPECT_EQ(at(tool, "name"), JSONValue(e.name));
        EXPECT_EQ(at(tool, "title"), JSONValue(e.title)) << e.name;
        EXPECT_EQ(at(tool, "description"), JSONValue(e.description)) << e.name;
        EXPECT_EQ(encodeJSONLine(at(tool, "inputSchema")), e.schema) << e.name;
        EXPECT_EQ(at(tool, "annotations"), JSONValue::object({{"title", JSONValue(e.title)},
                                                              {"readOnlyHint", e.readOnly},
                                                              {"destructiveHint", false},
                                                              {"idempotentHint", e.idempotent},
                                                              {"openWorldHint", false}}))
            << e.name;
        EXPECT_EQ(tool.asObject().size(), 5u) << e.name;
    }

    // Read-only mode lists tools 1 to 6, and --dump-tools prints the same text.
    const JSONValue readOnly = parsed(CtlMCPServer::dumpToolsJSON(true));
    ASSERT_EQ(at(readOnly, "tools").asArray().size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(at(readOnly, "tools." + std::to_string(i)), at(list, "tools." + std::to_string(i)));
    }
    EXPECT_EQ(CtlMCPServer::dumpToolsJSON(false), CtlMCPServer::toolsListJSON(false));
}

TEST(MCPCatalogueTest, ArgumentVectorsAndRefusals) {
    struct Case {
        std::string tool;
        std::string arguments;  // JSON object text
        Argv argv;              // empty: refused with `refusal`
        std::string refusal = {};
    };
    const std::vector<Case> cases = {
        {"health", R"({"force":true})", {"health"}},
        {"list_jobs", "{}", {"list"}},
        {"notices", "{}", {"notices"}},
        {"list_pending_approvals", "{}", {"approve", "--list"}},
        {"job_status", R"({"label":"com.example.a"})", {"status", "com.example.a"}},
        {"job_status", R"({"label":""})", {}, "missing required non-empty string 'label'"},
        {"job_status", R"({"label":5})", {}, "missing required non-empty string 'label'"},
        {"job_status", R"({"label":null})", {}, "missing required non-empty string 'label'"},
        {"job_status", R"({"label":" "})", {"status", " "}},
        {"run_now", R"({"label":"a"})", {"run-now", "a"}},
        {"stop_job", R"({"label":"a"})", {"stop", "a"}},
        {"enable_job", R"({"label":"a","force":true})", {"enable", "a"}},
        {"disable_job", R"({"label":"a"})", {"disable", "a"}},
        {"kickstart_job", R"({"label":"a"})", {"kickstart", "a"}},
        {"kickstart_job", R"({"label":"a","kill":true})", {"kickstart", "-k", "a"}},
        {"kickstart_job", R"({"label":"a","kill":null})", {"kickstart", "a"}},
        {"kickstart_job", R"({"label":"a","kill":"yes"})", {}, "'kill' must be a boolean"},
        {"tail_logs", R"({"label":"a"})", {"tail", "a", "stdout"}},
        {"tail_logs", R"({"label":"a","stream":"stderr","lines":20})", {"tail", "a", "stderr", "-n", "20"}},
        {"tail_logs",
         R"({"label":"a","lines":0})",
         {"tail", "a", "stdout", "-n", "0"}},  // the verb's to judge
        {"tail_logs", R"({"label":"a","lines":20.5})", {}, "'lines' must be an integer"},
        {"tail_logs", R"({"label":"a","lines":"20"})", {}, "'lines' must be an integer"},
        {"import_plist", R"({"path":"/p.plist"})", {"import", "/p.plist"}},
        {"import_plist", R"({"path":"/p.plist","dryRun":true})", {"import", "--dry-run", "/p.plist"}},
        {"request_owner_approval", R"({"label":"a","sha256":"ab"})", {"approve", "a", "--sha256", "ab"}},
        {"request_owner_approval", R"({"label":"a"})", {}, "missing required non-empty string 'sha256'"},
        {"request_owner_approval", R"({"sha256":"ab"})", {}, "missing required non-empty string 'label'"},
        {"edit_schedule",
         R"({"label":"a","every":"2h","calendar":["daily 03:30","mon 08:00"]})",
         {"edit-schedule", "--yes", "a", "--every", "2h", "--calendar", "daily 03:30", "--calendar",
          "mon 08:00"}},
        {"edit_schedule",
         R"({"label":"a","on":true,"off":true,"continuous":true})",
         {"edit-schedule", "--yes", "a", "--continuous", "--off", "--on"}},
        {"edit_schedule", R"({"label":"a","every":"","calendar":null})", {"edit-schedule", "--yes", "a"}},
        {"propose_job",
         R"({"label":"a","program":"/bin/echo"})",
         {"add", "--disabled", "--label", "a", "--program", "/bin/echo"}},
        {"propose_job",
         R"({"args":["-x","--","--json"],"envKeychain":{"TOKEN":"acct"},"env":{"B":"2","A":"1=x"},)"
         R"("notes":"n","stderr":"/e","stdout":"/o","workingDirectory":"/w","watchPaths":["/w1","/w2"],)"
         R"("atStart":true,"manual":true,"continuous":true,"calendar":["daily 03:30"],"every":"15m",)"
         R"("program":"/bin/sh","label":"a"})",
         {"add",
          "--disabled",
          "--label",
          "a",
          "--program",
          "/bin/sh",
          "--every",
          "15m",
          "--calendar",
          "daily 03:30",
          "--continuous",
          "--manual",
          "--at-start",
          "--watch-path",
          "/w1",
          "--watch-path",
          "/w2",
          "--cwd",
          "/w",
          "--stdout",
          "/o",
          "--stderr",
          "/e",
          "--notes",
          "n",
          "--env",
          "A=1=x",
          "--env",
          "B=2",
          "--env-keychain",
          "TOKEN=acct",
          "--",
          "-x",
          "--",
          "--json"}},
        {"propose_job",
         R"({"label":"a","program":"/p","args":[],"every":90,"notes":"","stdout":7})",
         {"add", "--disabled", "--label", "a", "--program", "/p"}},
        {"propose_job",
         R"({"label":"a","program":"/p","args":["-h"]})",
         {"add", "--disabled", "--label", "a", "--program", "/p", "--", "-h"}},
        {"propose_job", R"({"label":"a"})", {}, "missing required non-empty string 'program'"},
        {"propose_job",
         R"({"label":"a","program":"/p","calendar":"daily 03:30"})",
         {},
         "'calendar' must be an array of strings"},
        {"propose_job",
         R"({"label":"a","program":"/p","calendar":[1]})",
         {},
         "'calendar' elements must be strings"},
        {"propose_job", R"({"label":"a","program":"/p","env":{"A":1}})", {}, "'env.A' must be a string"},
        {"propose_job",
         R"({"label":"a","program":"/p","env":["A=1"]})",
         {},
         "'env' must be an object mapping names to strings"},
        {"propose_job",
         R"({"label":"a","program":"/p","envKeychain":{"K":null}})",
         {},
         "'envKeychain.K' must be a string"},
        {"propose_job", R"({"label":"a","program":"/p","args":[1]})", {}, "'args' elements must be strings"},
        // the first bad argument in reading order is named
        {"propose_job",
         R"({"label":"a","program":"/p","args":7,"continuous":"y"})",
         {},
         "'continuous' must be a boolean"},

        // No text of an agent stands where the parser reads options.
        {"tail_logs",
         R"({"label":"a","stream":"--support-dir=/x"})",
         {},
         "'stream' must be \"stdout\" or \"stderr\""},
        {"tail_logs", R"({"label":"a","stream":"stdin"})", {}, "'stream' must be \"stdout\" or \"stderr\""},
        {"tail_logs", R"({"label":"a","stream":7})", {}, "'stream' must be \"stdout\" or \"stderr\""},
        {"job_status", R"({"label":"--json"})", {}, "'label' must not begin with '-'"},
        {"stop_job", R"({"label":"-h"})", {}, "'label' must not begin with '-'"},
        {"import_plist", R"({"path":"--dry-run"})", {}, "'path' must not begin with '-'"},
        {"request_owner_approval",
         R"({"label":"a","sha256":"--all"})",
         {},
         "'sha256' must not begin with '-'"},
        {"propose_job",
         R"({"label":"a","program":"/p","notes":"-x"})",
         {},
         "'notes' must not begin with '-'"},
        {"propose_job",
         R"({"label":"a","program":"--support-dir=/x"})",
         {},
         "'program' must not begin with '-'"},
        {"propose_job",
         R"({"label":"a","program":"/p","every":"-1h"})",
         {},
         "'every' must not begin with '-'"},
        {"propose_job",
         R"({"label":"a","program":"/p","workingDirectory":"--"})",
         {},
         "'workingDirectory' must not begin with '-'"},
        {"propose_job",
         R"({"label":"a","program":"/p","watchPaths":["/ok","--json"]})",
         {},
         "'watchPaths' elements must not begin with '-'"},
        {"propose_job",
         R"({"label":"a","program":"/p","env":{"--json":"x"}})",
         {},
         "'env' names must not begin with '-'"},
        {"propose_job",
         R"({"label":"a","program":"/p","env":{"A":"--json"}})",
         {"add", "--disabled", "--label", "a", "--program", "/p", "--env", "A=--json"}},
        {"edit_schedule",
         R"({"label":"a","calendar":["-h"]})",
         {},
         "'calendar' elements must not begin with '-'"},
    };
    for (const auto& c : cases) {
        const JSONValue arguments = parsed(c.arguments);
        const std::string what = c.tool + " " + c.arguments;
        if (c.argv.empty()) {
            try {
                const Argv argv = spec(c.tool).buildArgv(arguments.asObject());
                ADD_FAILURE() << what << " was not refused";
            } catch (const CtlUsageError& error) {
                EXPECT_EQ(std::string(error.what()), c.refusal) << what;
            }
        } else {
            EXPECT_EQ(spec(c.tool).buildArgv(arguments.asObject()), c.argv) << what;
        }
    }
}

TEST(MCPCatalogueTest, ReadersTreatNullAsMissing) {
    const MCPArguments arguments = parsed(R"({"b":null,"i":null,"l":null,"m":null,"s":null})").asObject();
    EXPECT_FALSE(CtlMCPServer::optionalBool(arguments, "b"));
    EXPECT_FALSE(CtlMCPServer::optionalInt(arguments, "i").has_value());
    EXPECT_TRUE(CtlMCPServer::stringList(arguments, "l").empty());
    EXPECT_TRUE(CtlMCPServer::stringMap(arguments, "m").empty());
    EXPECT_THROW((void)CtlMCPServer::requiredString(arguments, "s"), CtlUsageError);
    const MCPArguments big = parsed(R"({"i":9223372036854775807,"j":9223372036854775808})").asObject();
    EXPECT_EQ(CtlMCPServer::optionalInt(big, "i"), 9223372036854775807);
    EXPECT_THROW((void)CtlMCPServer::optionalInt(big, "j"), CtlUsageError);
}

}  // namespace
}  // namespace marnow
