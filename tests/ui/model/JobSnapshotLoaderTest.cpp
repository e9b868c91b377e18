#include "MarnowUI/model/JobSnapshotLoader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json/JSON.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/SupportFixture.hpp"

namespace marnow::ui {
namespace {

using test::SupportFixture;

JSONValue parsed(std::string_view text) {
    json::ParseResult result = json::parse(text);
    EXPECT_TRUE(result.ok()) << text;
    return std::move(result).value();
}

CtlSendResult listAnswer(std::string_view result) {
    return IPCResponse::success("app-1-l1", parsed(result));
}

std::string jobJSON(const std::string& label, const std::string& triggers, bool enabled = true,
                    const std::string& notes = "") {
    return R"({"label":")" + label + R"(","argv":["/bin/true"],"enabled":)" + (enabled ? "true" : "false") +
           R"(,"notes":")" + notes + R"(","triggers":)" + triggers + "}";
}

std::vector<std::string> labelsOf(const JobSnapshot& snapshot) {
    std::vector<std::string> labels;
    for (const JobRow& row : snapshot.rows) {
        labels.push_back(row.label);
    }
    return labels;
}

class JobSnapshotLoaderTest : public ::testing::Test {
  protected:
    // A valid, approved job file.
    void job(const std::string& label, const std::string& triggers = R"({"interval":3600})",
             bool enabled = true, const std::string& notes = "") const {
        fixture.writeJob(jobJSON(label, triggers, enabled, notes));
        fixture.approve(label);
    }
    JobSnapshot load(const CtlSendResult& answer, const std::optional<PendingChange>& pending = std::nullopt,
                     const JobNotes& notes = {}) const {
        return JobSnapshotLoader::load(answer, fixture.store(), notes, now, pending);
    }
    JobRow row(const std::string& label, const std::optional<JobSnapshotLoader::Daemon>& daemon,
               bool reachable = true, const JobNotes& notes = {}) const {
        const JobStore store = fixture.store();
        const auto ledger = store.ledger().read();
        return JobSnapshotLoader::makeRow(label, daemon, store, notes, now, reachable, ledger.ifOk());
    }
    static JobSnapshotLoader::Daemon entry(const std::string& label) {
        JobSnapshotLoader::Daemon daemon;
        daemon.label = label;
        daemon.enabled = true;
        daemon.runnable = true;
        daemon.phase = "idle";
        return daemon;
    }
    std::string jobsDir() const { return fixture.supportDir() + "/jobs"; }

    marnow::test::TempDir dir{"ui-snapshot"};
    SupportFixture fixture{dir.path()};
    Date now = Date(1'750'000'000);
};

TEST_F(JobSnapshotLoaderTest, TheDaemonAnswerDecidesReachability) {
    job("a");
    struct Case {
        const char* name;
        CtlSendResult answer;
        bool reachable;
        // A daemon runs there but gave no answer: starting one would not help.
        bool silent = false;
    };
    const std::vector<Case> cases = {
        {"transport failure", CtlTransportError::unreachable("no daemon"), false},
        {"connected, no answer", CtlTransportError::notAnswering("no answer within 10 s"), false, true},
        {"error response", IPCResponse::failure("app-1-l1", IPCError(IPCErrorCode::rateLimited, "slow down")),
         false},
        {"busy", IPCResponse::failure("app-1-l1", IPCError(IPCErrorCode::busy, "busy")), false, true},
        {"timeout", IPCResponse::failure("app-1-l1", IPCError(IPCErrorCode::timeout, "late")), false, true},
        {"object result", listAnswer(R"({"jobs":[]})"), false},
        {"empty array", listAnswer("[]"), true},
    };
    for (const Case& c : cases) {
        const JobSnapshot snapshot = load(c.answer);
        EXPECT_EQ(snapshot.reachable, c.reachable) << c.name;
        EXPECT_EQ(snapshot.silent, c.silent) << c.name;
        ASSERT_EQ(labelsOf(snapshot), std::vector<std::string>{"a"}) << c.name;
        EXPECT_EQ(snapshot.rows[0].status, c.reachable ? "not loaded" : "enabled") << c.name;
        EXPECT_EQ(snapshot.rows[0].nextRun, "-");
        EXPECT_FALSE(snapshot.rows[0].isRunning);
        EXPECT_FALSE(snapshot.pendingStale);
    }
}

TEST_F(JobSnapshotLoaderTest, TheFolderListingAndTheDaemonLabels) {
    job("a");
    job("c");
    for (const char* name : {".b.json", "c.txt", "d.JSON", "e.json.bak", "bad label.json", ".json"}) {
        SupportFixture::writeFile(jobsDir() + "/" + name, "{}");
    }
    ::mkdir((jobsDir() + "/x.json").c_str(), 0700);
    ::mkdir((jobsDir() + "/.trash").c_str(), 0700);
    const JobSnapshot snapshot = load(listAnswer(R"([
        {"label":"b","enabled":true,"runnable":true,"phase":"idle"},
        {"label":"B","enabled":false},
        {"label":7},
        {"enabled":true},
        "b",
        {"label":"bad label"},
        {"label":"c","enabled":true,"runnable":true,"phase":"idle","pid":12},
        {"label":"c","enabled":true,"runnable":true,"phase":"idle"}])"));
    EXPECT_TRUE(snapshot.reachable);
    // Plain byte order; x.json (a folder) gives a row whose file cannot be read.
    ASSERT_EQ(labelsOf(snapshot), (std::vector<std::string>{"B", "a", "b", "c", "x"}));
    const JobRow& daemonOnly = snapshot.rows[2];
    EXPECT_EQ(daemonOnly.status, "invalid");
    EXPECT_FALSE(daemonOnly.editable);
    EXPECT_TRUE(daemonOnly.problem.has_value());
    EXPECT_EQ(daemonOnly.mode, ScheduleMode::manual());
    // The later of two entries for one label is used.
    EXPECT_FALSE(snapshot.rows[3].isRunning);
    EXPECT_EQ(snapshot.rows[3].status, "idle");
    EXPECT_EQ(snapshot.rows[4].status, "invalid");
}

TEST_F(JobSnapshotLoaderTest, DecodingTakesEachKeyOnlyWithItsOwnType) {
    struct Case {
        const char* json;
        std::optional<JobSnapshotLoader::Daemon> expected;
    };
    JobSnapshotLoader::Daemon bare;
    bare.label = "a";
    JobSnapshotLoader::Daemon full = bare;
    full.enabled = true;
    full.runnable = true;
    full.phase = "running";
    full.pid = 123;
    full.nextDue = 1'750'000'600;
    full.invalid = true;
    full.gate = "waiting";
    full.keepNative = "launchd";
    full.lastExit = JobSnapshotLoader::Daemon::LastExit{"signal", 9, 1'749'999'500};
    full.lastStart = Date(1'749'999'000);
    full.scheduleAnchor = Date(1'749'990'000);
    full.waitsForApproval = true;
    full.deferred = true;
    full.deferKind = "network";
    full.startsAt = 1'750'000'010;
    full.lastSkip = "quit sentinel present";
    full.skipCount = 2;
    full.lastSkipCount = 1;
    full.runsAsRoot = true;
    full.waitNote = "waiting for the network at daemon start, at most 4m more";
    JobSnapshotLoader::Daemon kindOnly = bare;
    kindOnly.lastExit = JobSnapshotLoader::Daemon::LastExit{"status", std::nullopt, std::nullopt};
    const std::vector<Case> cases = {
        {R"({"label":"a"})", bare},
        {R"({"label":"a","enabled":true,"runnable":true,"phase":"running","pid":123,"nextDue":1750000600,
             "invalid":true,"gate":"waiting","keepNative":"launchd","lastExit":{"kind":"signal","code":9,"at":1749999500},
             "lastStart":1749999000,"scheduleAnchor":1749990000,"other":1,"waitsForApproval":true,
             "deferred":true,"deferKind":"network","startsAt":1750000010,"lastSkip":"quit sentinel present",
             "skipCount":2,"lastSkipCount":1,"runsAsRoot":true,
             "deferReason":"waiting for the network at daemon start, at most 4m more; queued 3s, position 1 of 1"})",
         full},
        {R"({"label":"a","enabled":1,"runnable":"yes","phase":3,"pid":123.0,"nextDue":null,"invalid":null,
             "gate":1,"keepNative":false,"lastExit":{"code":1},"lastStart":1.5,"scheduleAnchor":"x",
             "waitsForApproval":1,"deferred":"no","deferKind":2,"startsAt":1.5,"lastSkip":3,"skipCount":"2",
             "lastSkipCount":1.5,"runsAsRoot":null,"interval":60,"keepAlive":7})",
         bare},
        {R"({"label":"a","lastExit":{"kind":"status","code":1.0}})", kindOnly},
        {R"({"label":3})", std::nullopt},
        {R"(["a"])", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JobSnapshotLoader::Daemon::decode(parsed(c.json)), c.expected) << c.json;
    }
}

// A `status` answer also says what the definition the daemon runs is
// scheduled by; the list's rows do not.
TEST_F(JobSnapshotLoaderTest, TheScheduleOfTheVersionTheDaemonRuns) {
    struct Case {
        const char* keys;
        std::optional<ScheduleMode> schedule;
    };
    const std::vector<Case> cases = {
        {R"("interval":30,"calendarEntries":0)", std::nullopt},
        {R"("keepAlive":"never","interval":30,"calendarEntries":0)", ScheduleMode::interval(30)},
        {R"("keepAlive":"always","interval":30,"calendarEntries":2)", ScheduleMode::continuous()},
        {R"("keepAlive":"never","interval":null,"calendarEntries":2)",
         ScheduleMode::calendar("2 calendar entries", 0)},
        {R"("keepAlive":"never","calendarEntries":1)", ScheduleMode::calendar("1 calendar entry", 0)},
        {R"("keepAlive":"crashed","interval":null,"calendarEntries":0)",
         ScheduleMode::conditional("keep alive (crashed)")},
        {R"("keepAlive":"never","interval":null,"calendarEntries":0)", ScheduleMode::manual()},
        {R"("keepAlive":"never","keepAliveConditions":true,"calendarEntries":0)",
         ScheduleMode::conditional("while conditions hold")},
    };
    for (const Case& c : cases) {
        const auto decoded =
            JobSnapshotLoader::Daemon::decode(parsed(std::string(R"({"label":"a",)") + c.keys + "}"));
        ASSERT_TRUE(decoded) << c.keys;
        EXPECT_EQ(decoded->schedule, c.schedule) << c.keys;
    }
}

TEST_F(JobSnapshotLoaderTest, StatusAnswersOfWaitingJobsReplaceTheirListEntries) {
    const CtlSendResult list = listAnswer(R"([
        {"label":"a","waitsForApproval":true},{"label":"b","waitsForApproval":false},
        {"label":"c","waitsForApproval":true},{"label":"bad label","waitsForApproval":true},
        {"label":"a","waitsForApproval":true}])");
    EXPECT_EQ(JobSnapshotLoader::waitingLabels(list), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(JobSnapshotLoader::waitingLabels(CtlTransportError::unreachable("gone")).empty());

    const std::vector<CtlSendResult> statuses = {
        IPCResponse::success("s1", parsed(R"({"label":"a","waitsForApproval":true,"keepAlive":"never",
                                               "interval":30,"calendarEntries":0})")),
        IPCResponse::failure("s2", IPCError(IPCErrorCode::unknownLabel, "no job with that label")),
        CtlTransportError::unreachable("gone"),
        IPCResponse::success("s4", parsed(R"(["c"])")),
    };
    const CtlSendResult merged = JobSnapshotLoader::withStatuses(list, statuses);
    const JSONValue::Array& rows = std::get<IPCResponse>(merged).result->asArray();
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t i : {0u, 4u}) {
        EXPECT_EQ(JobSnapshotLoader::Daemon::decode(rows[i])->schedule, ScheduleMode::interval(30)) << i;
    }
    for (std::size_t i : {1u, 2u, 3u}) {
        EXPECT_EQ(json::canonical(rows[i]), json::canonical(std::get<IPCResponse>(list).result->asArray()[i]))
            << i;
    }
}

// An agent (or edit-schedule) changed an approved job: the daemon keeps
// running the approved version, and the row shows that version with the
// change marked, not an invalid job.
TEST_F(JobSnapshotLoaderTest, AChangedFileThatWaitsShowsTheVersionThatRuns) {
    job("edited", R"({"interval":30})");
    fixture.writeRawJob("edited", JobDefinition::decode(jobJSON("edited", R"({"interval":45})")).encoded());
    JobSnapshotLoader::Daemon daemon = entry("edited");
    daemon.invalid = true;
    daemon.waitsForApproval = true;
    daemon.nextDue = 1'750'000'000 + 20;

    // With the daemon's schedule of the approved version.
    JobSnapshotLoader::Daemon known = daemon;
    known.schedule = ScheduleMode::interval(30);
    const JobRow r = row("edited", known);
    EXPECT_FALSE(r.problem);
    EXPECT_TRUE(r.awaitsApproval);
    EXPECT_TRUE(r.replacesApproved);
    EXPECT_EQ(r.status, "change waits");
    EXPECT_EQ(r.statusKind, StatusKind::approval);
    EXPECT_EQ(r.mode, ScheduleMode::interval(30));
    EXPECT_EQ(r.frequencyText, "every 30s");
    EXPECT_EQ(r.nextRun, "in 20s");
    EXPECT_EQ(
        r.statusDetail,
        "a changed job file waits for your approval: the approved version keeps running until you approve "
        "this change (now idle); the change: every 45s");
    // Said once, whole, as the row's reason; the note is the file's own
    // (none here).
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(r.reason(), r.statusDetail);
    EXPECT_FALSE(r.editable);
    EXPECT_FALSE(r.sliderEnabled());
    EXPECT_TRUE(r.offSwitchable);
    EXPECT_TRUE(r.offEnabled());
    EXPECT_FALSE(r.isOff());

    // Without it (the list alone) the file's schedule is all there is.
    const JobRow listed = row("edited", daemon);
    EXPECT_EQ(listed.frequencyText, "every 45s");
    EXPECT_EQ(listed.status, "change waits");
    EXPECT_EQ(
        listed.statusDetail,
        "a changed job file waits for your approval: the approved version keeps running until you approve "
        "this change (now idle)");

    // Off is offered while the job is on, whether the daemon answers or
    // not (the switch then says why nothing was done).
    EXPECT_TRUE(row("edited", known, false).offSwitchable);
    EXPECT_TRUE(row("edited", std::nullopt).offSwitchable);
    JobSnapshotLoader::Daemon off = known;
    off.enabled = false;
    const JobRow offRow = row("edited", off);
    EXPECT_FALSE(offRow.offSwitchable);
    EXPECT_TRUE(offRow.isOff());
    EXPECT_EQ(offRow.nextRun, "-");
    EXPECT_EQ(
        offRow.statusDetail,
        "a changed job file waits for your approval: the approved version keeps running until you approve "
        "this change (now off); the change: every 45s");

    // A daemon flag alone, for a file the ledger approves, is no rejection either.
    job("approved");
    JobSnapshotLoader::Daemon reloading = entry("approved");
    reloading.invalid = true;
    reloading.waitsForApproval = true;
    EXPECT_FALSE(row("approved", reloading).problem);
}

// What a start waits for, and why the last one was skipped, as the status'
// hover text.
TEST_F(JobSnapshotLoaderTest, TheStatusSaysWhatAStartWaitsFor) {
    job("a");
    struct Case {
        const char* entry;
        std::string status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {R"("phase":"queued","deferred":true,"deferKind":"network",
            "deferReason":"waiting for the network at daemon start, at most 297s more; queued 3s, position 1 of 2")",
         "network wait", "waiting for the network at daemon start, at most 297s more"},
        {R"("phase":"queued","deferred":true,"deferKind":"cap","deferReason":"cap 2/2 running; queued 3s, position 2 of 4")",
         "limit wait", "waiting for a free slot (cap 2/2 running)"},
        {R"("phase":"queued","deferred":true,"deferKind":"load",
            "deferReason":"load 3.00/cpu >= 2.00/cpu; queued 3s, position 3 of 4")",
         "load wait", "waiting for the load to drop (load 3.00/cpu >= 2.00/cpu)"},
        {R"("phase":"queued","deferred":true,"deferKind":"behindQueue",
            "deferReason":"behind higher-priority queued jobs; queued 3s, position 4 of 4")",
         "queued", "behind higher-priority queued jobs"},
        {R"("phase":"backoff","startsAt":1750000008)", "backing off",
         "start held by the throttle, starts in 8s"},
        {R"("phase":"crashLoop","startsAt":1750000600)", "crash loop",
         "start held by the crash-loop backoff, starts in 10m"},
        {R"("phase":"idle","lastSkip":"the helper refused this marnowd: its program was replaced on disk (a reinstall); restart marnowd","skipCount":1,"runsAsRoot":true)",
         "skipped",
         "last start skipped: the helper refused this marnowd: its program was replaced on disk (a "
         "reinstall); "
         "restart marnowd"},
        // The repeats of the last skip's own reason; without them (an older
        // daemon) every skip.
        {R"("phase":"idle","lastSkip":"waiting for required path /Volumes/Backup","skipCount":4)", "skipped",
         "last start skipped: waiting for required path /Volumes/Backup (x4)"},
        {R"("phase":"idle","lastSkip":"waiting for required path /Volumes/Backup","skipCount":9,"lastSkipCount":3)",
         "skipped", "last start skipped: waiting for required path /Volumes/Backup (x3)"},
        {R"("phase":"idle","lastSkip":"waiting for required path /Volumes/Backup","skipCount":9,"lastSkipCount":1)",
         "skipped", "last start skipped: waiting for required path /Volumes/Backup"},
        {R"("phase":"idle")", "idle", ""},
        // A run whose end nobody saw did not fail: the helper ran it (the
        // daemon sees no exit of a root job), or the daemon restarted while
        // it ran.
        {R"("phase":"idle","runsAsRoot":true,"lastExit":{"kind":"unknown","code":null,"at":1749999997})",
         "idle", "last exit unknown: started by the helper 3s ago"},
        {R"("phase":"idle","lastExit":{"kind":"unknown","code":null,"at":1749999997})", "idle",
         "last exit unknown: the daemon did not see the last run end"},
        {R"("phase":"running","pid":7,"runsAsRoot":true,"lastExit":{"kind":"unknown","at":1749999997})",
         "running", ""},
        {R"("phase":"idle","lastExit":{"kind":"signal","code":9,"at":1749999997})", "failed", ""},
    };
    for (const Case& c : cases) {
        const auto daemon = JobSnapshotLoader::Daemon::decode(
            parsed(std::string(R"({"label":"a","enabled":true,"runnable":true,)") + c.entry + "}"));
        ASSERT_TRUE(daemon) << c.entry;
        const JobRow r = row("a", daemon);
        EXPECT_EQ(r.status, c.status) << c.entry;
        EXPECT_EQ(r.statusDetail, c.detail) << c.entry;
        EXPECT_FALSE(r.problem) << c.entry;
    }
}

TEST_F(JobSnapshotLoaderTest, TheStatusTable) {
    using D = JobSnapshotLoader::Daemon;
    const auto with = [](auto change) {
        D daemon = entry("a");
        change(daemon);
        return std::optional<D>(daemon);
    };
    struct Case {
        const char* name;
        std::optional<D> daemon;
        bool enabled;
        bool problem;
        bool reachable;
        std::string status;
        StatusKind kind;
    };
    const auto same = [](D&) {};
    const std::string longPhase = "a-phase-name-far-longer-than-twenty";
    const std::vector<Case> cases = {
        {"problem", with(same), true, true, true, "invalid", StatusKind::error},
        {"no entry, reachable, enabled", std::nullopt, true, false, true, "not loaded", StatusKind::neutral},
        {"no entry, reachable, off", std::nullopt, false, false, true, "off", StatusKind::neutral},
        {"no entry, unreachable, enabled", std::nullopt, true, false, false, "enabled", StatusKind::neutral},
        {"no entry, unreachable, off", std::nullopt, false, false, false, "off", StatusKind::neutral},
        {"native and off", with([](D& d) { d.keepNative = "launchd"; }), false, false, true, "native",
         StatusKind::neutral},
        {"off", with(same), false, false, true, "off", StatusKind::neutral},
        {"held", with([](D& d) { d.gate = "g"; }), true, false, true, "held", StatusKind::warning},
        {"stopped", with([](D& d) { d.runnable = false; }), true, false, true, "stopped",
         StatusKind::warning},
        {"running", with([](D& d) { d.phase = "running"; }), true, false, true, "running", StatusKind::good},
        {"crash loop", with([](D& d) { d.phase = "crashLoop"; }), true, false, true, "crash loop",
         StatusKind::error},
        {"backoff", with([](D& d) { d.phase = "backoff"; }), true, false, true, "backing off",
         StatusKind::warning},
        {"idle after a signal", with([](D& d) {
             d.lastExit = D::LastExit{"signal", std::nullopt, std::nullopt};
         }),
         true, false, true, "failed", StatusKind::warning},
        {"idle after status 3", with([](D& d) {
             d.lastExit = D::LastExit{"status", 3, std::nullopt};
         }),
         true, false, true, "failed", StatusKind::warning},
        {"idle after status 0", with([](D& d) {
             d.lastExit = D::LastExit{"status", 0, std::nullopt};
         }),
         true, false, true, "idle", StatusKind::neutral},
        {"idle after an end nobody saw", with([](D& d) {
             d.lastExit = D::LastExit{"unknown", std::nullopt, 1'749'999'997};
         }),
         true, false, true, "idle", StatusKind::neutral},
        {"idle after a run replaced by a new start", with([](D& d) {
             d.lastExit = D::LastExit{"replaced", 15, std::nullopt};
         }),
         true, false, true, "idle", StatusKind::neutral},
        {"idle after an end of a kind this app does not know", with([](D& d) {
             d.lastExit = D::LastExit{"vanished", std::nullopt, std::nullopt};
         }),
         true, false, true, "failed", StatusKind::warning},
        {"idle without an exit", with(same), true, false, true, "idle", StatusKind::neutral},
        {"unknown phase", with([&](D& d) { d.phase = longPhase; }), true, false, true,
         longPhase.substr(0, 19) + "\u2026", StatusKind::neutral},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JobSnapshotLoader::status(c.daemon, c.enabled, c.problem, c.reachable),
                  (JobSnapshotLoader::Status{c.status, c.kind}))
            << c.name;
    }
    // A file that waits for approval: after a problem, before everything else.
    using W = JobSnapshotLoader::Waiting;
    EXPECT_EQ(JobSnapshotLoader::status(with(same), true, true, true, W::change).text, "invalid");
    for (const auto& daemon : {with(same), with([](D& d) { d.phase = "running"; }), std::optional<D>()}) {
        EXPECT_EQ(JobSnapshotLoader::status(daemon, true, false, true, W::newFile),
                  (JobSnapshotLoader::Status{"not approved", StatusKind::approval}));
        EXPECT_EQ(JobSnapshotLoader::status(daemon, false, false, false, W::change),
                  (JobSnapshotLoader::Status{"change waits", StatusKind::approval}));
    }
}

TEST_F(JobSnapshotLoaderTest, ModesAndTheirFrequency) {
    struct Case {
        const char* triggers;
        ScheduleMode::Kind kind;
        std::string text;
        int step;
        bool offStep;
    };
    const std::vector<Case> cases = {
        {R"({"interval":600,"keepAlive":{"mode":"always"}})", ScheduleMode::Kind::continuous, "continuously",
         13, false},
        {R"({"interval":90})", ScheduleMode::Kind::interval, "every 1m30s", 1, true},
        {R"({"interval":3600})", ScheduleMode::Kind::interval, "every 1h", 6, false},
        {R"({"calendar":[{"hour":2,"minute":0},{"hour":14,"minute":0}]})", ScheduleMode::Kind::calendar, "",
         10, false},
        {R"({"watchPaths":["/tmp/x"]})", ScheduleMode::Kind::manual, "manual", 0, false},
        {R"({"keepAlive":{"mode":"onFailure"}})", ScheduleMode::Kind::conditional, "keep alive (onFailure)",
         13, false},
        {R"({"keepAlive":{"mode":"always","pathState":{"/tmp/x":true}}})", ScheduleMode::Kind::conditional,
         "keep alive (always)", 13, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string label = "job" + std::to_string(n++);
        job(label, c.triggers);
        const JobRow r = row(label, std::nullopt);
        EXPECT_EQ(r.mode.kind, c.kind) << c.triggers;
        if (!c.text.empty()) {
            EXPECT_EQ(r.frequencyText, c.text) << c.triggers;
        }
        EXPECT_EQ(r.stepIndex, c.step) << c.triggers;
        EXPECT_EQ(r.offStep, c.offStep) << c.triggers;
        EXPECT_TRUE(r.editable) << c.triggers;
        EXPECT_EQ(r.sliderEnabled(), c.kind != ScheduleMode::Kind::continuous) << c.triggers;
    }
}

TEST_F(JobSnapshotLoaderTest, ACalendarIsPlacedByItsApproximatePeriod) {
    job("cal", R"({"calendar":[{"hour":1,"minute":5},{"hour":2,"minute":10},{"hour":3,"minute":15},
                               {"hour":4,"minute":20},{"weekday":2,"hour":5,"minute":25}]})");
    const JobRow r = row("cal", std::nullopt);
    ASSERT_EQ(r.mode.kind, ScheduleMode::Kind::calendar);
    EXPECT_EQ(r.frequencyText, "5 calendar entries");
    // The weekly entry's period over five entries: 120960 s, just below the
    // geometric mean of 86400 and 172800.
    EXPECT_EQ(r.mode.seconds, 604800 / 5);
    EXPECT_EQ(r.stepIndex, 11);
    EXPECT_FALSE(r.offStep);
}

TEST_F(JobSnapshotLoaderTest, ProblemsNotesAndEditability) {
    job("plain", R"({"interval":3600})", true, "Copies the photos");
    fixture.writeRawJob("broken", "{not json");
    fixture.writeRawJob("noTrigger", jobJSON("noTrigger", "{}"));
    fixture.approve("noTrigger");
    fixture.writeJob(jobJSON("unapproved", R"({"interval":60})", true, "Sends the report"));
    job("native");
    job("rejected");

    JobNotes notes;
    notes.entries["noted"] =
        JobNote{"Nightly backup", "Backs up", "interval", std::nullopt, std::nullopt, "Why"};
    notes.entries["broken2"] = JobNote{std::nullopt, "Sums up", "other", std::nullopt, std::nullopt, "R"};
    fixture.writeRawJob("broken2", "{not json");
    job("noted");

    const JobRow plain = row("plain", std::nullopt);
    EXPECT_EQ(plain.note, "Copies the photos");
    EXPECT_EQ(plain.noteDetail, "Copies the photos");
    EXPECT_EQ(plain.title, "Plain");
    EXPECT_EQ(plain.name, "plain");
    EXPECT_FALSE(plain.problem);

    const JobRow broken = row("broken", std::nullopt);
    EXPECT_EQ(broken.status, "invalid");
    EXPECT_EQ(broken.statusKind, StatusKind::error);
    // The row shows the problem itself as its reason.
    EXPECT_EQ(broken.note, "The job file is not valid.");
    ASSERT_TRUE(broken.problem);
    EXPECT_EQ(broken.reason(), *broken.problem);
    EXPECT_FALSE(broken.editable);
    EXPECT_TRUE(broken.problem);

    const JobRow noTrigger = row("noTrigger", std::nullopt);
    ASSERT_TRUE(noTrigger.problem);
    EXPECT_TRUE(noTrigger.problem->starts_with("triggers: ")) << *noTrigger.problem;
    EXPECT_FALSE(noTrigger.editable);

    // A new file that waits is no problem of the file: it has a state of its own.
    const JobRow unapproved = row("unapproved", std::nullopt);
    EXPECT_FALSE(unapproved.problem);
    EXPECT_TRUE(unapproved.awaitsApproval);
    EXPECT_FALSE(unapproved.replacesApproved);
    EXPECT_EQ(unapproved.status, "not approved");
    EXPECT_EQ(unapproved.statusKind, StatusKind::approval);
    EXPECT_EQ(unapproved.statusDetail,
              "a new job file waits for your approval: it does not run until you approve it");
    // What it does, once: the row's reason says that it waits.
    EXPECT_EQ(unapproved.note, "Sends the report");
    EXPECT_EQ(unapproved.reason(), unapproved.statusDetail);
    EXPECT_EQ(unapproved.frequencyText, "every 1m");
    EXPECT_FALSE(unapproved.editable);
    // The daemon switches a file never approved off in place.
    EXPECT_TRUE(unapproved.offEnabled());
    EXPECT_TRUE(unapproved.offSwitchable);
    // So is an invalid file whose approved version the daemon runs: the
    // daemon sets the file aside and switches that version off. One that
    // cannot be read, with no daemon to say, shows no switch.
    JobSnapshotLoader::Daemon running = entry("broken");
    running.enabled = true;
    running.invalid = true;
    const JobRow brokenRunning = row("broken", running);
    EXPECT_EQ(brokenRunning.status, "invalid");
    EXPECT_TRUE(brokenRunning.offSwitchable);
    EXPECT_TRUE(brokenRunning.offEnabled());
    EXPECT_FALSE(broken.offEnabled());
    running.enabled = false;
    EXPECT_FALSE(row("broken", running).offEnabled()) << "off already";

    JobSnapshotLoader::Daemon native = entry("native");
    native.keepNative = "launchd";
    native.enabled = false;
    const JobRow nativeRow = row("native", native);
    EXPECT_EQ(nativeRow.status, "native");
    EXPECT_FALSE(nativeRow.editable);
    EXPECT_FALSE(nativeRow.problem);

    JobSnapshotLoader::Daemon rejected = entry("rejected");
    rejected.invalid = true;
    EXPECT_EQ(row("rejected", rejected).problem, "the daemon rejected this job file");
    // A validation error stays the problem; a file that waits is no
    // rejection, even where the daemon flags it.
    JobSnapshotLoader::Daemon invalidToo = entry("noTrigger");
    invalidToo.invalid = true;
    EXPECT_TRUE(row("noTrigger", invalidToo).problem->starts_with("triggers: "));
    invalidToo.label = "unapproved";
    EXPECT_FALSE(row("unapproved", invalidToo).problem);
    EXPECT_EQ(row("unapproved", invalidToo).status, "not approved");

    const JobRow noted = row("noted", std::nullopt, true, notes);
    EXPECT_EQ(noted.title, "Nightly backup");
    EXPECT_EQ(noted.note, "Backs up Best at an interval.");
    EXPECT_EQ(noted.noteDetail, "Backs up Best at an interval. Why");
    // A note's line wins over the invalid-file note.
    EXPECT_EQ(row("broken2", std::nullopt, true, notes).note, "Sums up .");
}

TEST_F(JobSnapshotLoaderTest, WithoutALedgerTheApprovalCheckIsSkipped) {
    fixture.writeJob(jobJSON("fresh", R"({"interval":60})"));
    ::unlink((fixture.supportDir() + "/ledger.json").c_str());
    const JobSnapshot snapshot = load(listAnswer("[]"));
    ASSERT_EQ(snapshot.rows.size(), 1u);
    EXPECT_FALSE(snapshot.rows[0].problem);
    EXPECT_TRUE(snapshot.rows[0].editable);
    SupportFixture::writeFile(fixture.supportDir() + "/ledger.json", "damaged");
    EXPECT_FALSE(load(listAnswer("[]")).rows[0].problem);
}

TEST_F(JobSnapshotLoaderTest, DaemonFieldsOfARow) {
    job("a");
    JobSnapshotLoader::Daemon daemon = entry("a");
    daemon.nextDue = 1'750'000'000 + 300;
    daemon.pid = 44;
    daemon.phase = "idle";
    daemon.lastStart = Date(1'749'999'000);
    daemon.scheduleAnchor = Date(1'749'000'000);
    const JobRow r = row("a", daemon);
    EXPECT_EQ(r.nextRun, "in 5m");
    EXPECT_TRUE(r.isRunning);
    EXPECT_EQ(r.lastStart, daemon.lastStart);
    EXPECT_EQ(r.scheduleAnchor, daemon.scheduleAnchor);
    EXPECT_EQ(r.revision, 0);
    daemon.enabled = false;
    EXPECT_EQ(row("a", daemon).nextRun, "-");
    EXPECT_EQ(row("a", daemon).status, "off");
    // The daemon's enabled flag wins over the file's.
    EXPECT_FALSE(row("a", daemon).enabled);
}

TEST_F(JobSnapshotLoaderTest, APendingChangeIsStaleOnceItsFileChanged) {
    job("a");
    const FileIdentity baseline = fixture.store().readWithIdentity("a").identity;
    const PendingChange pending{"a", ScheduleEvery{600}, "Change a?", baseline};
    EXPECT_FALSE(load(listAnswer("[]"), pending).pendingStale);

    // The same bytes under a new inode.
    const std::string path = fixture.supportDir() + "/jobs/a.json";
    const std::string bytes = SupportFixture::readFile(path);
    ::unlink(path.c_str());
    SupportFixture::writeFile(path, bytes);
    EXPECT_TRUE(load(listAnswer("[]"), pending).pendingStale);

    ::unlink(path.c_str());
    EXPECT_TRUE(load(listAnswer("[]"), pending).pendingStale);
}

}  // namespace
}  // namespace marnow::ui
