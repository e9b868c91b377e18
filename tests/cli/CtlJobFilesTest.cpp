#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cli/CtlExit.hpp"
#include "cli/CtlRunner.hpp"
#include "tests/cli/CtlVerbFixture.hpp"

namespace marnow {
namespace {

using JobFilesTest = test::CtlVerbTest;

IPCResponse okResponse(const IPCRequest& request) {
    return IPCResponse::success(request.id, JSONValue::object({{"jobs", 1}, {"invalid", 0}}));
}

TEST_F(JobFilesTest, AddWritesANewUnapprovedJobAndReportsIt) {
    ASSERT_EQ(run({"add", "--label", "com.example.a", "--program", "/bin/echo", "--every", "1h",
                   "--env-keychain", "TOKEN_X=acct", "--env", "LANGUAGE=en", "--", "-n", "hi"}),
              0)
        << captured->err;
    const JobDefinition job = JobDefinition::decode(test::readFile(jobPath("com.example.a")));
    EXPECT_EQ(job.argv, (std::vector<std::string>{"/bin/echo", "-n", "hi"}));
    EXPECT_TRUE(job.enabled);
    EXPECT_EQ(job.triggers.interval, 3600);
    EXPECT_EQ(job.env.values.at("TOKEN_X").ifKeychain()->account, "acct");
    EXPECT_EQ(*job.env.values.at("LANGUAGE").ifLiteral(), "en");
    const std::string logs = dir.path() + "/Library/Logs/com.tandry.quillon/com.example.a";
    EXPECT_EQ(job.stdoutPath, logs + ".out.log");
    EXPECT_EQ(job.stderrPath, logs + ".err.log");
    EXPECT_FALSE(approved("com.example.a"));

    // The new job waits for approval, and the daemon row lines up with the others.
    EXPECT_EQ(
        captured->out,
        "added com.example.a\n"
        "  schedule  every 1h\n"
        "  enabled   yes\n"
        "  program   /bin/echo (2 args)\n"
        "  file      " +
            jobPath("com.example.a") +
            "\n"
            "  approval  waiting for your approval (marnowctl approve com.example.a); it does not run until "
            "then\n"
            "  daemon    the daemon is not running; the change is saved and applies when it starts\n");

    // --disabled, --json, and the daemon answering the reload
    test::FakeDaemon daemon(support, okResponse);
    ASSERT_EQ(
        run({"add", "--label", "b", "--program", "/bin/true", "--calendar", "daily 09:30", "--disabled"},
            true),
        0);
    EXPECT_FALSE(JobDefinition::decode(test::readFile(jobPath("b"))).enabled);
    EXPECT_EQ(outJSON(), JSONValue::object({{"ok", true},
                                            {"action", "added"},
                                            {"label", "b"},
                                            {"file", jobPath("b")},
                                            {"reloaded", true},
                                            {"daemon", "reloaded"},
                                            {"warnings", JSONValue::array()},
                                            {"enabled", false},
                                            {"schedule", "daily 09:30"},
                                            {"approval", "waiting"},
                                            {"message",
                                             "waiting for your approval (marnowctl approve b); it is off, "
                                             "and stays off after approval until it is turned on "
                                             "(marnowctl enable b)"}}));
    ASSERT_EQ(daemon.requests().size(), 1u);
    EXPECT_EQ(daemon.requests()[0].verb, IPCVerb::reload);
}

TEST_F(JobFilesTest, AKeychainReferenceReplacesALiteralOfTheSameName) {
    AddSpec spec;
    spec.label = "a";
    spec.program = "/bin/echo";
    spec.env = {{"TOKEN_X", "1"}};
    spec.envKeychain = {{"TOKEN_X", "acct"}};
    const CtlRunner runner{environment(), false, support};
    const JobDefinition job = runner.makeJob(spec);
    ASSERT_EQ(job.env.values.size(), 1u);
    ASSERT_NE(job.env.values.at("TOKEN_X").ifKeychain(), nullptr);
    EXPECT_EQ(job.env.values.at("TOKEN_X").ifKeychain()->account, "acct");
    EXPECT_TRUE(job.triggers.manual);
    EXPECT_EQ(job.limits, Limits(10, 20, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt));
}

TEST_F(JobFilesTest, AddNeverReplacesAndRefusesInvalidJobs) {
    test::FakeDaemon daemon(support, okResponse);
    putJob("a", "{\"label\":\"a\",\"argv\":[\"/bin/old\"]}");
    EXPECT_EQ(run({"add", "--label", "a", "--program", "/bin/echo", "--manual"}), CtlExit::exists);
    EXPECT_EQ(
        captured->err,
        "marnowctl: a job named 'a' already exists; use edit-schedule to change it or remove it first\n");
    EXPECT_EQ(test::readFile(jobPath("a")), "{\"label\":\"a\",\"argv\":[\"/bin/old\"]}");

    EXPECT_EQ(run({"add", "--label", "b", "--program", "relative/echo", "--manual"}),
              CtlExit::invalidDefinition);
    EXPECT_EQ(captured->err.rfind("marnowctl: invalid job definition:\n  file ", 0), 0u) << captured->err;
    EXPECT_FALSE(test::exists(jobPath("b")));
    EXPECT_TRUE(daemon.requests().empty());  // no reload after a refusal
}

TEST_F(JobFilesTest, AddListsTheWarningsOfTheWrittenJob) {
    ASSERT_EQ(run({"add", "--label", "w", "--program", "/bin/echo", "--every", "1h", "--at-start"}, true), 0);
    const JobDefinition job = JobDefinition::decode(test::readFile(jobPath("w")));
    std::vector<std::string> expected;
    for (const auto& issue : job.validate()) {
        if (issue.severity == ValidationIssue::Severity::warning) {
            expected.push_back(issue.path + ": " + issue.message);
        }
    }
    ASSERT_FALSE(expected.empty());
    const JSONValue report = outJSON();
    ASSERT_EQ(report.find("warnings")->asArray().size(), expected.size());
    EXPECT_EQ(report.find("warnings")->asArray()[0], JSONValue(expected[0]));

    ASSERT_EQ(run({"add", "--label", "w2", "--program", "/bin/echo", "--every", "1h", "--at-start"}), 0);
    EXPECT_NE(captured->out.find("\n  warning   " + expected[0] + "\n"), std::string::npos) << captured->out;
}

TEST_F(JobFilesTest, RemoveAsksMovesToTheTrashAndPrintsTheRestoreLine) {
    struct Case {
        std::vector<std::string> typed;  // empty: end of input
        bool removed;
    };
    interactive = true;
    for (const Case& c : {Case{{"  YES\t"}, true}, Case{{"y"}, true}, Case{{"n"}, false}, Case{{""}, false},
                          Case{{}, false}}) {
        SCOPED_TRACE(c.typed.empty() ? "<end>" : c.typed[0]);
        putApproved("job");
        answers.assign(c.typed.begin(), c.typed.end());
        const int status = run({"remove", "job"});
        EXPECT_EQ(
            captured->err.rfind("Remove job job? Its file moves to " + support + "/jobs/.trash. [y/N] ", 0),
            0u);
        if (!c.removed) {
            EXPECT_EQ(status, CtlExit::declined);
            EXPECT_TRUE(test::exists(jobPath("job")));
            continue;
        }
        ASSERT_EQ(status, 0) << captured->err;
        EXPECT_FALSE(test::exists(jobPath("job")));
        const auto copies = store().trashedCopies("job");
        ASSERT_FALSE(copies.empty());
        const std::string trashed = copies.front().path;
        EXPECT_NE(captured->out.find("  restore   mv '" + trashed + "' '" + jobPath("job") +
                                     "' (then: marnowctl approve job)\n"),
                  std::string::npos)
            << captured->out;

        // moved back by hand, the file waits for the owner again
        ASSERT_EQ(std::rename(trashed.c_str(), jobPath("job").c_str()), 0);
        EXPECT_FALSE(approved("job"));
        test::removeTree(support);
    }
}

TEST_F(JobFilesTest, RemoveRefusals) {
    EXPECT_EQ(run({"remove", "--yes", "ghost"}), 16);
    EXPECT_EQ(captured->err, "marnowctl: no job file for 'ghost' in " + support + "/jobs\n");

    putApproved("job");
    EXPECT_EQ(run({"remove", "job"}), CtlExit::usage);  // no terminal, no --yes: nothing asked
    EXPECT_EQ(questions, 0);
    EXPECT_TRUE(test::exists(jobPath("job")));

    ASSERT_EQ(run({"remove", "-y", "job"}, true), 0);
    const JSONValue report = outJSON();
    EXPECT_EQ(report.find("action")->asString(), "removed");
    EXPECT_EQ(report.find("file")->asString().rfind(support + "/jobs/.trash/job.", 0), 0u);
    EXPECT_EQ(report.find("enabled"), nullptr);
}

TEST_F(JobFilesTest, EditScheduleRewritesTheTriggersAndLeavesTheJobUnapproved) {
    struct Case {
        std::vector<std::string> args;
        std::string schedule;
        bool enabled;
        bool startsEnabled = true;
    };
    const std::vector<Case> cases = {
        {{"--every", "15m"}, "every 15m", true},
        {{"--calendar", "daily 09:30", "--calendar", "minute=5,hour=3"}, "2 calendar entries", true},
        {{"--calendar", "weekdays 08:00"}, "5 calendar entries", true},
        {{"--continuous"}, "continuously", true},
        {{"--off"}, "every 1h", false},
        {{"--on"}, "every 1h", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        putApproved("job");
        if (!c.startsEnabled) {
            JobDefinition off = JobDefinition::decode(test::readFile(jobPath("job")));
            off.enabled = false;
            test::writeFile(jobPath("job"), off.encoded());
            approve("job");
        }
        Args args{"edit-schedule", "job"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(run(args, true), 0) << captured->out;
        EXPECT_EQ(outJSON().find("schedule")->asString(), c.schedule);
        // JSON says the edit waits, as the text does
        EXPECT_EQ(outJSON().find("approval")->asString(), "waiting");
        EXPECT_NE(
            outJSON().find("message")->asString().find("waiting for your approval (marnowctl approve job)"),
            std::string::npos);
        const JobDefinition job = JobDefinition::decode(test::readFile(jobPath("job")));
        EXPECT_EQ(job.enabled, c.enabled);
        EXPECT_EQ(job.argv, (std::vector<std::string>{"/bin/echo", "hi"}));
        EXPECT_FALSE(approved("job"));  // an edit never approves itself
        test::removeTree(support);
    }

    // the text form says the edit waits for approval, then names old and new schedule
    putApproved("job", R"({"interval":3600})");
    ASSERT_EQ(run({"edit-schedule", "job", "--every", "2h"}), 0);
    EXPECT_EQ(captured->out,
              "job: schedule saved; waiting for your approval (marnowctl approve job); the daemon keeps the "
              "approved version until then\n"
              "  schedule  every 2h\n"
              "  was       every 1h\n"
              "  enabled   yes\n"
              "  daemon    the daemon is not running; the change is saved and applies when it starts\n");

    // the same schedule again changes nothing and keeps the approval
    putApproved("same", R"({"interval":3600})");
    ASSERT_EQ(run({"edit-schedule", "same", "--every", "1h"}), 0);
    EXPECT_EQ(captured->out.rfind("same: schedule unchanged; it stays approved\n", 0), 0u) << captured->out;
    EXPECT_TRUE(approved("same"));
    ASSERT_EQ(run({"edit-schedule", "same", "--every", "1h"}, true), 0);
    EXPECT_EQ(outJSON().find("approval")->asString(), "approved");
    EXPECT_EQ(outJSON().find("message"), nullptr);

    // a second edit before the owner approved the first is refused, and says why
    const std::string waiting = test::readFile(jobPath("job"));
    EXPECT_EQ(run({"edit-schedule", "job", "--every", "3h"}), CtlExit::unapproved);
    EXPECT_EQ(captured->err,
              "marnowctl: " + jobPath("job") +
                  " waits for your approval: review it with 'marnowctl approve job' first, then "
                  "edit it; nothing was written\n");
    EXPECT_EQ(test::readFile(jobPath("job")), waiting);
}

TEST_F(JobFilesTest, EditScheduleAsksBeforeDiscardingPartOfTheSchedule) {
    const std::string keepAlive = R"({"keepAlive":{"pathState":{"/tmp/flag":true}},"watchPaths":["/tmp/w"]})";
    putApproved("job", keepAlive);
    const std::string before = test::readFile(jobPath("job"));

    EXPECT_EQ(run({"edit-schedule", "job", "--every", "1h"}), CtlExit::usage);
    EXPECT_EQ(captured->err,
              "marnowctl: this edit to job would discard its keep-alive conditions (path or other-job "
              "conditions); run it from a terminal to confirm, or pass --yes\n");

    interactive = true;
    for (const auto& typed : {std::optional<std::string>("no"), std::optional<std::string>("")}) {
        answers.clear();
        answers.push_back(*typed);
        EXPECT_EQ(run({"edit-schedule", "job", "--every", "1h"}), CtlExit::declined);
        EXPECT_NE(captured->err.find("marnowctl: schedule not changed"), std::string::npos);
    }
    answers.clear();
    EXPECT_EQ(run({"edit-schedule", "job", "--every", "1h"}), CtlExit::declined);  // end of input
    EXPECT_EQ(test::readFile(jobPath("job")), before);

    answers = {"Y "};
    ASSERT_EQ(run({"edit-schedule", "job", "--every", "1h"}), 0) << captured->err;
    EXPECT_EQ(captured->err,
              "This edit to job discards its keep-alive conditions (path or other-job conditions). Continue? "
              "[y/N] ");
    JobDefinition job = JobDefinition::decode(test::readFile(jobPath("job")));
    EXPECT_FALSE(job.triggers.keepAlive.isActive());
    EXPECT_EQ(job.triggers.watchPaths, (std::vector<std::string>{"/tmp/w"}));

    // --yes needs no terminal
    interactive = false;
    putApproved("other", keepAlive);
    ASSERT_EQ(run({"edit-schedule", "--yes", "other", "--calendar", "hourly 5"}), 0);
    EXPECT_EQ(JobDefinition::decode(test::readFile(jobPath("other"))).triggers.calendar.size(), 1u);
}

// The question names everything an edit throws away as one sentence.
TEST_F(JobFilesTest, TheDiscardQuestionIsOneSentence) {
    putApproved(
        "job",
        R"({"calendar":[{"hour":3,"minute":30}],"keepAlive":{"mode":"always","pathState":{"/tmp/f":true}}})");
    interactive = true;
    answers = {"n"};
    EXPECT_EQ(run({"edit-schedule", "job", "--every", "1h"}), CtlExit::declined);
    EXPECT_EQ(
        captured->err,
        "This edit to job discards its calendar schedule (daily 03:30), its keep-alive mode (always on) and "
        "its keep-alive conditions (path or other-job conditions). Continue? [y/N] marnowctl: schedule not "
        "changed\n");
}

TEST_F(JobFilesTest, EditScheduleRefusesWhatTheStoreRefuses) {
    putApproved("job");
    const std::string before = test::readFile(jobPath("job"));

    // someone else rewrites the file between the read and the write
    adjust = [this](CtlEnvironment& env) {
        env.beforeReplace = [this] {
            test::writeFile(jobPath("job"), "{\"label\":\"job\",\"argv\":[\"/bin/x\"]}");
        };
    };
    EXPECT_EQ(run({"edit-schedule", "job", "--every", "2h"}), CtlExit::conflict);
    EXPECT_EQ(test::readFile(jobPath("job")), "{\"label\":\"job\",\"argv\":[\"/bin/x\"]}");
    adjust = nullptr;

    test::writeFile(jobPath("job"), before);
    EXPECT_EQ(run({"edit-schedule", "job", "--calendar", "minute=99"}), CtlExit::invalidDefinition);
    EXPECT_EQ(test::readFile(jobPath("job")), before);

    EXPECT_EQ(run({"edit-schedule", "ghost", "--on"}), 16);

    // a file nobody approved is not edited behind the owner's back
    putJob("raw", JobDefinition::decode(R"({"label":"raw","argv":["/bin/echo"],"triggers":{"interval":60}})")
                      .encoded());
    EXPECT_EQ(run({"edit-schedule", "raw", "--every", "2h"}), CtlExit::unapproved);
}

TEST_F(JobFilesTest, TurningAJobOffGoesThroughTheDaemonFirst) {
    putApproved("job");
    const std::string before = test::readFile(jobPath("job"));
    IPCErrorCode answer = IPCErrorCode::internal;
    bool fails = false;
    test::FakeDaemon daemon(support, [&](const IPCRequest& request) {
        if (request.verb == IPCVerb::disable && fails) {
            return IPCResponse::failure(request.id, IPCError(answer, "the daemon says no"));
        }
        return okResponse(request);
    });

    ASSERT_EQ(run({"edit-schedule", "job", "--off"}), 0);
    EXPECT_EQ(captured->out,
              "job  off\n"
              "  schedule  every 1h (kept; the job is off)\n"
              "  daemon    the daemon reloaded the job files\n");
    EXPECT_EQ(test::readFile(jobPath("job")), before);  // the daemon writes, not the tool
    ASSERT_EQ(daemon.requests().size(), 1u);
    EXPECT_EQ(daemon.requests()[0].verb, IPCVerb::disable);
    ASSERT_EQ(run({"edit-schedule", "job", "--off"}, true), 0);
    EXPECT_EQ(outJSON().find("approval")->asString(), "approved");  // the daemon records what it writes

    fails = true;
    answer = IPCErrorCode::invalidState;
    EXPECT_EQ(run({"edit-schedule", "job", "--off"}), CtlExit::code(IPCErrorCode::invalidState));
    EXPECT_EQ(captured->err, "marnowctl: the daemon says no (file: " + jobPath("job") + ")\n");
    EXPECT_EQ(test::readFile(jobPath("job")), before);

    answer = IPCErrorCode::unknownLabel;  // the daemon does not run it: edit the file here
    ASSERT_EQ(run({"edit-schedule", "job", "--off"}, true), 0);
    EXPECT_FALSE(JobDefinition::decode(test::readFile(jobPath("job"))).enabled);
    EXPECT_EQ(outJSON().find("enabled")->asBool(), false);
    // the tool's own rewrite is a change like any other: it waits for the owner
    EXPECT_EQ(outJSON().find("approval")->asString(), "waiting");

    // already off: no daemon request; a schedule change warns that it stays off
    approve("job");
    const auto asked = daemon.requests().size();
    ASSERT_EQ(run({"edit-schedule", "job", "--every", "2h"}), 0);
    EXPECT_EQ(daemon.requests().size(), asked + 1);  // only the reload
    EXPECT_NE(captured->out.find("  warning   the job is off; turn it on with 'enable job'\n"),
              std::string::npos);
}

TEST_F(JobFilesTest, TurningAJobOffWhileAChangeWaitsSetsTheChangeAside) {
    // The daemon switches off the version it runs and names where the
    // waiting file went; the tool reports it and writes nothing itself.
    putApproved("job");
    const std::string approvedBytes = test::readFile(jobPath("job"));
    const std::string waiting =
        JobDefinition::decode(R"({"label":"job","argv":["/bin/echo","changed"],"triggers":{"interval":30}})")
            .encoded();
    putJob("job", waiting);
    const std::string aside = support + "/jobs/.trash/job.1700000000.json";
    const std::string message =
        "the waiting change of job was moved to " + aside + "; the approved version is now off";
    test::FakeDaemon daemon(support, [&](const IPCRequest& request) {
        if (request.verb != IPCVerb::disable) {
            return okResponse(request);
        }
        // What the daemon leaves: the approved version, switched off.
        JobDefinition off = JobDefinition::decode(approvedBytes);
        off.enabled = false;
        test::writeFile(jobPath("job"), off.encoded());
        return IPCResponse::success(request.id, JSONValue::object({{"label", "job"},
                                                                   {"enabled", false},
                                                                   {"changed", true},
                                                                   {"setAside", aside},
                                                                   {"message", message}}));
    });
    ASSERT_EQ(run({"edit-schedule", "job", "--off"}), 0) << captured->err;
    EXPECT_EQ(captured->out,
              "job  off\n"
              "  schedule   every 1h (kept; the job is off)\n"
              "  set aside  " +
                  message +
                  "\n"
                  "  daemon     the daemon reloaded the job files\n");
    ASSERT_EQ(run({"edit-schedule", "job", "--off"}, true), 0);
    const JSONValue result = outJSON();
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"setAside", aside}, {"message", message}, {"approval", "approved"}}) {
        EXPECT_EQ(result.find(key) != nullptr ? *result.find(key) : JSONValue(), JSONValue(value)) << key;
    }

    // disable says the same.
    ASSERT_EQ(run({"disable", "job"}), 0);
    EXPECT_EQ(captured->out, "job  disabled\n" + message + "\n");
}

TEST_F(JobFilesTest, TurningAWaitingFileOffWithNoDaemonSwitchesTheFileItselfOff) {
    // No daemon runs any version of a waiting file: the file is switched
    // off, and it still waits for the owner.
    putApproved("job");
    const std::string waiting =
        JobDefinition::decode(
            R"({"label":"job","argv":["/bin/echo","changed"],"enabled":true,"triggers":{"interval":30}})")
            .encoded();
    putJob("job", waiting);
    ASSERT_EQ(run({"edit-schedule", "job", "--off"}), 0) << captured->err;
    const std::string bytes = test::readFile(jobPath("job"));
    EXPECT_FALSE(JobDefinition::decode(bytes).enabled);
    EXPECT_EQ(JobDefinition::decode(bytes).argv, JobDefinition::decode(waiting).argv);
    EXPECT_FALSE(approved("job"));
    EXPECT_EQ(captured->out.rfind("job: switched off in its job file; waiting for your approval (marnowctl "
                                  "approve job); no version of it runs until then\n",
                                  0),
              0u)
        << captured->out;

    // Off already: nothing to write.
    ASSERT_EQ(run({"edit-schedule", "job", "--off"}, true), 0) << captured->err;
    EXPECT_EQ(test::readFile(jobPath("job")), bytes);
    EXPECT_EQ(outJSON().find("approval")->asString(), "waiting");
    EXPECT_EQ(outJSON().find("enabled")->asBool(), false);
}

TEST_F(JobFilesTest, TurningAJobOffAsksTheDaemonBeforeTheFileIsRead) {
    // Whatever stands on disk, the daemon switches off what it runs: the tool
    // neither decodes the file first nor puts its own words on what the
    // daemon set aside.
    putApproved("job");
    const std::string approvedBytes = test::readFile(jobPath("job"));
    const std::string aside = support + "/jobs/.trash/job.1700000000.json";
    struct Case {
        const char* name;
        std::string onDisk;
        std::string kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a file that is no job", "{\"label\":", "invalidFile",
         "the invalid job file of job (unreadable: the file ends inside an object) was moved to " + aside +
             "; the approved version is now off"},
        {"a change that waits",
         JobDefinition::decode(R"({"label":"job","argv":["/bin/echo","changed"],"triggers":{"interval":30}})")
             .encoded(),
         "waitingChange",
         "the waiting change of job was moved to " + aside + "; the approved version is now off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        putJob("job", c.onDisk);
        test::FakeDaemon daemon(support, [&](const IPCRequest& request) {
            if (request.verb != IPCVerb::disable) {
                return okResponse(request);
            }
            JobDefinition off = JobDefinition::decode(approvedBytes);
            off.enabled = false;
            test::writeFile(jobPath("job"), off.encoded());
            return IPCResponse::success(request.id, JSONValue::object({{"label", "job"},
                                                                       {"enabled", false},
                                                                       {"changed", true},
                                                                       {"setAside", aside},
                                                                       {"setAsideKind", c.kind},
                                                                       {"message", c.message}}));
        });
        ASSERT_EQ(run({"edit-schedule", "job", "--off"}), 0) << captured->err;
        ASSERT_EQ(daemon.requests().size(), 1u);
        EXPECT_EQ(daemon.requests()[0].verb, IPCVerb::disable);
        EXPECT_EQ(captured->out,
                  "job  off\n"
                  "  schedule   every 1h (kept; the job is off)\n"
                  "  set aside  " +
                      c.message +
                      "\n"
                      "  daemon     the daemon reloaded the job files\n");
        putJob("job", c.onDisk);
        ASSERT_EQ(run({"edit-schedule", "job", "--off"}, true), 0) << captured->err;
        EXPECT_EQ(outJSON().find("message")->asString(), c.message);
        EXPECT_EQ(outJSON().find("setAside")->asString(), aside);
    }

    // Off already in the daemon: nothing set aside, and its word on what
    // stays on disk is shown; an invalid file has no schedule to show.
    const std::string left =
        "the approved version of job is off already; the invalid job file on disk (unreadable: the file ends "
        "inside an object) is left as it is";
    putJob("job", "{\"label\":");
    test::FakeDaemon daemon(support, [&](const IPCRequest& request) {
        if (request.verb != IPCVerb::disable) {
            return okResponse(request);
        }
        return IPCResponse::success(
            request.id,
            JSONValue::object({{"label", "job"}, {"enabled", false}, {"changed", false}, {"message", left}}));
    });
    ASSERT_EQ(run({"edit-schedule", "job", "--off"}), 0) << captured->err;
    EXPECT_EQ(captured->out,
              "job  off\n"
              "  note    " +
                  left +
                  "\n"
                  "  daemon  the daemon reloaded the job files\n");
    EXPECT_EQ(test::readFile(jobPath("job")), "{\"label\":");
}

TEST_F(JobFilesTest, TurningAJobOffNeverRewritesTheFileBehindADaemonThatHoldsTheSocket) {
    // A daemon that took the connection but gave no answer may run the
    // approved version, enabled: rewriting the file here would not stop it.
    putApproved("job");
    const std::string before = test::readFile(jobPath("job"));
    const std::string socket = support + "/run/control.sock";
    ::mkdir((support + "/run").c_str(), 0700);
    {
        test::RawServer silent(socket, [](int fd) { test::RawServer::readLine(fd); });
        EXPECT_EQ(run({"edit-schedule", "job", "--off"}), CtlExit::unreachable);
        EXPECT_EQ(
            captured->err,
            "marnowctl: the daemon at " + socket +
                " is running but does not answer: the daemon closed the connection without answering; "
                "job was not switched off and nothing was written: that daemon may still run its "
                "approved version\n"
                "  It took the connection but gave no answer. Try again in a moment; its log says what it "
                "is doing.\n"
                "  Starting a second marnowd does not help: it refuses while this one runs. If this one "
                "stays silent, end it (kill the marnowd process) and start marnowd again.\n");
        EXPECT_EQ(test::readFile(jobPath("job")), before);
    }

    // A socket file nobody listens on is a daemon that is gone: the file
    // itself is switched off.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.data(), socket.size());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    ASSERT_EQ(run({"edit-schedule", "job", "--off"}, true), 0) << captured->out;
    EXPECT_FALSE(JobDefinition::decode(test::readFile(jobPath("job"))).enabled);
    EXPECT_EQ(outJSON().find("approval")->asString(), "waiting");
}

TEST_F(JobFilesTest, TurningAnInvalidFileOffWithNoDaemonSaysWhatRuns) {
    putApproved("job");
    putJob("job", "{\"label\":");
    EXPECT_EQ(run({"edit-schedule", "job", "--off"}), CtlExit::invalidDefinition);
    EXPECT_EQ(captured->err.rfind("marnowctl: job was not switched off: its job file is not a valid job, and "
                                  "nothing was written. No daemon runs it, so no version of it runs now, and "
                                  "marnowd does not run an invalid file:\n  " +
                                      jobPath("job") + " is not valid JSON for a job (",
                                  0),
              0u)
        << captured->err;
    EXPECT_NE(captured->err.find("\n  Fix the file, or remove it with 'marnowctl remove job'.\n"),
              std::string::npos)
        << captured->err;
    EXPECT_EQ(test::readFile(jobPath("job")), "{\"label\":");
}

TEST_F(JobFilesTest, TurningAJobOffWhileTheDaemonIsDownEditsTheFile) {
    putApproved("job");
    ASSERT_EQ(run({"edit-schedule", "job", "--off"}), 0);
    EXPECT_FALSE(JobDefinition::decode(test::readFile(jobPath("job"))).enabled);
    EXPECT_NE(captured->out.find("  enabled   no\n"), std::string::npos);
}

}  // namespace
}  // namespace marnow
