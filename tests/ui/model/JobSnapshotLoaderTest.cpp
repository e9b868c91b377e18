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
    };
    const std::vector<Case> cases = {
        {"transport failure", CtlTransportError::unreachable("no daemon"), false},
        {"error response", IPCResponse::failure("app-1-l1", IPCError(IPCErrorCode::rateLimited, "slow down")),
         false},
        {"object result", listAnswer(R"({"jobs":[]})"), false},
        {"empty array", listAnswer("[]"), true},
    };
    for (const Case& c : cases) {
        const JobSnapshot snapshot = load(c.answer);
        EXPECT_EQ(snapshot.reachable, c.reachable) << c.name;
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
    full.lastExit = JobSnapshotLoader::Daemon::LastExit{"signal", 9};
    full.lastStart = Date(1'749'999'000);
    full.scheduleAnchor = Date(1'749'990'000);
    JobSnapshotLoader::Daemon kindOnly = bare;
    kindOnly.lastExit = JobSnapshotLoader::Daemon::LastExit{"status", std::nullopt};
    const std::vector<Case> cases = {
        {R"({"label":"a"})", bare},
        {R"({"label":"a","enabled":true,"runnable":true,"phase":"running","pid":123,"nextDue":1750000600,
             "invalid":true,"gate":"waiting","keepNative":"launchd","lastExit":{"kind":"signal","code":9},
             "lastStart":1749999000,"scheduleAnchor":1749990000,"other":1})",
         full},
        {R"({"label":"a","enabled":1,"runnable":"yes","phase":3,"pid":123.0,"nextDue":null,"invalid":null,
             "gate":1,"keepNative":false,"lastExit":{"code":1},"lastStart":1.5,"scheduleAnchor":"x"})",
         bare},
        {R"({"label":"a","lastExit":{"kind":"status","code":1.0}})", kindOnly},
        {R"({"label":3})", std::nullopt},
        {R"(["a"])", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JobSnapshotLoader::Daemon::decode(parsed(c.json)), c.expected) << c.json;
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
             d.lastExit = D::LastExit{"signal", std::nullopt};
         }),
         true, false, true, "failed", StatusKind::warning},
        {"idle after status 3", with([](D& d) {
             d.lastExit = D::LastExit{"status", 3};
         }),
         true, false, true, "failed", StatusKind::warning},
        {"idle after status 0", with([](D& d) {
             d.lastExit = D::LastExit{"status", 0};
         }),
         true, false, true, "idle", StatusKind::neutral},
        {"idle without an exit", with(same), true, false, true, "idle", StatusKind::neutral},
        {"unknown phase", with([&](D& d) { d.phase = longPhase; }), true, false, true,
         longPhase.substr(0, 19) + "\u2026", StatusKind::neutral},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JobSnapshotLoader::status(c.daemon, c.enabled, c.problem, c.reachable),
                  (JobSnapshotLoader::Status{c.status, c.kind}))
            << c.name;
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
    fixture.writeJob(jobJSON("unapproved", R"({"interval":60})"));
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
    EXPECT_EQ(broken.note, "The job file is not valid; hover the status for the reason.");
    EXPECT_FALSE(broken.editable);
    EXPECT_TRUE(broken.problem);

    const JobRow noTrigger = row("noTrigger", std::nullopt);
    ASSERT_TRUE(noTrigger.problem);
    EXPECT_TRUE(noTrigger.problem->starts_with("triggers: ")) << *noTrigger.problem;
    EXPECT_FALSE(noTrigger.editable);

    const JobRow unapproved = row("unapproved", std::nullopt);
    EXPECT_EQ(unapproved.problem, "waiting for approval: run 'marnowctl approve unapproved'");
    EXPECT_EQ(unapproved.status, "invalid");
    EXPECT_FALSE(unapproved.editable);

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
    // A validation error stays the problem; so does the approval problem.
    JobSnapshotLoader::Daemon invalidToo = entry("noTrigger");
    invalidToo.invalid = true;
    EXPECT_TRUE(row("noTrigger", invalidToo).problem->starts_with("triggers: "));
    invalidToo.label = "unapproved";
    EXPECT_EQ(row("unapproved", invalidToo).problem, JobSnapshotLoader::approvalProblem("unapproved"));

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
