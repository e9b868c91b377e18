#include "MarnowUI/sessions/ScheduleEditorSession.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSignalSpy>
#include <functional>

#include "MarnowPlatform/time/ZoneinfoTimeZone.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/ScriptedControlServer.hpp"
#include "tests/ui/support/StandInApprovals.hpp"
#include "tests/ui/support/SupportFixture.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

using test::ScriptedControlServer;
using test::SupportFixture;
using ModeChange = ScheduleEditorModel::ModeChange;
using Unit = ScheduleEditorModel::IntervalUnit;

constexpr const char* kLabel = "com.example.backup";
// Fri 2025-03-28 12:00:00 UTC.
const Date kNow(1'743'163'200);

std::string jobJSON(const std::string& triggers) {
    return std::string(R"({"label":"com.example.backup","argv":["/bin/sh","-c","echo hi"],"triggers":)") +
           triggers + "}";
}

std::string approvalPhrase() {
    return std::string(kLabel) + ": saved; waiting for your approval (marnowctl approve " + kLabel +
           "); the daemon keeps the approved version until then";
}

class ScheduleEditorSessionTest : public ::testing::Test {
  protected:
    ScheduleEditorSessionTest() { ::mkdir((fixture.supportDir() + "/run").c_str(), 0700); }

    // The job file with these triggers, approved; written as it stands, also
    // where validation would refuse it.
    void job(const std::string& triggers) {
        path = fixture.writeRawJob(kLabel, JobDefinition::decode(jobJSON(triggers)).encoded());
        fixture.approve(kLabel);
    }

    std::unique_ptr<ScheduleEditorSession> open(std::optional<Date> anchor = std::nullopt) {
        auto editor = std::make_unique<JobEditor>(fixture.store(),
                                                  std::make_shared<LiveJobControlClient>(socket, 2.0), sleep);
        JobStore::ReadResult read = editor->read(kLabel);
        return ScheduleEditorSession::make(kLabel, std::move(editor), clock, anchor, std::move(read));
    }

    std::unique_ptr<ScheduleEditorSession> openWith(const std::string& triggers,
                                                    std::optional<Date> anchor = std::nullopt) {
        job(triggers);
        return open(anchor);
    }

    std::string bytes() const { return SupportFixture::readFile(path); }
    Triggers onDisk() const { return JobDefinition::decode(bytes()).triggers; }
    // Another writer's version of the file, with these triggers.
    void writeOutside(const std::string& triggers) const {
        SupportFixture::writeFile(path, JobDefinition::decode(jobJSON(triggers)).encoded());
    }
    bool approvedNow() const {
        const auto loaded = fixture.store().ledger().read();
        const HashLedger* ledger = loaded.ifOk();
        return ledger != nullptr && ledger->approves(kLabel, bytes());
    }

    static ScheduleEditorModel formOf(const std::string& triggers) {
        return ScheduleEditorModel(JobDefinition::decode(jobJSON(triggers)).triggers);
    }

    marnow::test::TempDir dir{"ui-schedule"};
    SupportFixture fixture{dir.path()};
    std::string path;
    std::string socket = fixture.supportDir() + "/run/control.sock";
    std::shared_ptr<ImmediateSleep> sleep = std::make_shared<ImmediateSleep>();
    std::shared_ptr<FixedScheduleClock> clock = std::make_shared<FixedScheduleClock>(kNow);
};

TEST_F(ScheduleEditorSessionTest, OpeningReadsTheJobOnce) {
    const auto session = openWith(R"({"interval":5400,"futureKey":[1]})");
    EXPECT_EQ(session->original(), onDisk());
    EXPECT_EQ(session->model().triggers(), onDisk());
    EXPECT_EQ(session->baseline(), fixture.store().readWithIdentity(kLabel).identity);
    EXPECT_FALSE(session->isModified());
    EXPECT_FALSE(session->canSave());
    EXPECT_EQ(session->messageText(), std::nullopt);
    EXPECT_EQ(session->label(), QString::fromUtf8(kLabel));
    EXPECT_EQ(session->editor().counter(), 0);

    // Through the support folder's own job store: a missing job is thrown.
    const auto client = std::make_shared<LiveJobControlClient>(socket, 2.0);
    const auto viaFolder = test::awaitFuture(
        ScheduleEditorSession::open(kLabel, fixture.supportDir(), client, clock, std::nullopt))();
    EXPECT_EQ(viaFolder->original(), onDisk());
    QFuture<ScheduleEditorSession::Made> gone =
        ScheduleEditorSession::open("com.example.gone", fixture.supportDir(), client, clock, std::nullopt);
    test::awaitCondition([&] { return gone.isFinished(); }, "the read");
    try {
        gone.waitForFinished();
        FAIL() << "no failure";
    } catch (const JobEditFailure& failure) {
        EXPECT_EQ(failure, (JobEditFailure{"no job file for com.example.gone", false}));
    }

    // A long label is cut for display only.
    const std::string longLabel = "com.example." + std::string(230, 'l');
    fixture.writeRawJob(
        longLabel, R"({"label":")" + longLabel + R"(","argv":["/bin/true"],"triggers":{"manual":true}})");
    const auto longOne = test::awaitFuture(
        ScheduleEditorSession::open(longLabel, fixture.supportDir(), client, clock, std::nullopt))();
    EXPECT_EQ(longOne->displayLabel().toStdString(), longLabel.substr(0, 199) + "\u2026");
    EXPECT_EQ(longOne->label().toStdString(), longLabel);
}

TEST_F(ScheduleEditorSessionTest, IntervalFieldsFollowTheForm) {
    struct Case {
        std::string triggers;
        std::int64_t number;
        Unit unit;
    };
    const std::vector<Case> cases = {
        {R"({"interval":5400})", 90, Unit::minutes}, {R"({"interval":7200})", 2, Unit::hours},
        {R"({"interval":86400})", 1, Unit::days},    {R"({"interval":90})", 90, Unit::seconds},
        {R"({"manual":true})", 1, Unit::hours},
    };
    for (const Case& c : cases) {
        const auto session = openWith(c.triggers);
        EXPECT_EQ(session->intervalNumber(), c.number) << c.triggers;
        EXPECT_EQ(session->intervalUnit(), c.unit) << c.triggers;
    }
    EXPECT_FALSE(open()->intervalEnabled());

    auto session = openWith(R"({"interval":5400})");
    QSignalSpy numberSpy(session.get(), &ScheduleEditorSession::intervalNumberChanged);
    // The number stays, the length changes: 90 hours, not 1.5.
    session->setIntervalUnit(Unit::hours);
    EXPECT_EQ(session->model().intervalSeconds, 324000);
    EXPECT_EQ(session->intervalNumber(), 90);
    EXPECT_EQ(session->intervalUnitName(), QStringLiteral("hours"));
    EXPECT_EQ(numberSpy.count(), 0);

    // Clamped at both ends; 0 is an error of the form.
    for (const auto& [typed, number] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 0}, {-5, 0}, {250'000'000, 100'000'000}, {12, 12}}) {
        session->setIntervalNumber(typed);
        EXPECT_EQ(session->intervalNumber(), number) << typed;
        EXPECT_EQ(session->model().intervalSeconds, number * 3600) << typed;
    }
    session->setIntervalNumber(0);
    EXPECT_TRUE(session->hasErrors());

    // A number typed in the locale's digits; anything else is ignored.
    session->enterIntervalNumber(QStringLiteral("15"));
    EXPECT_EQ(session->intervalNumber(), 15);
    session->enterIntervalNumber(QStringLiteral("1.5"));
    session->enterIntervalNumber(QString());
    EXPECT_EQ(session->intervalNumber(), 15);
    EXPECT_EQ(session->intervalNumberText(), QStringLiteral("15"));
    session->setIntervalNumber(100'000'000);
    EXPECT_EQ(session->intervalNumberText(), QStringLiteral("100000000"));

    // 120 minutes stay 120 minutes when something else changes.
    session->setIntervalUnit(Unit::minutes);
    session->setIntervalNumber(120);
    session->setAtStart(true);
    EXPECT_EQ(session->intervalNumber(), 120);
    EXPECT_EQ(session->intervalUnit(), Unit::minutes);

    // On while on: nothing. Off keeps the fields; a unit chosen while off
    // changes only the unit; on again shows 1 hour.
    session->setIntervalEnabled(true);
    EXPECT_EQ(session->model().intervalSeconds, 7200);
    session->setIntervalEnabled(false);
    EXPECT_EQ(session->model().intervalSeconds, std::nullopt);
    EXPECT_EQ(session->intervalNumber(), 120);
    session->setIntervalUnit(Unit::days);
    EXPECT_EQ(session->intervalUnit(), Unit::days);
    EXPECT_EQ(session->model().intervalSeconds, std::nullopt);
    session->setIntervalEnabled(true);
    EXPECT_EQ(session->model().intervalSeconds, 3600);
    EXPECT_EQ(session->intervalNumber(), 1);
    EXPECT_EQ(session->intervalUnit(), Unit::hours);
    // Fields that already make 3600 seconds are left alone.
    session->setIntervalUnit(Unit::minutes);
    session->setIntervalNumber(60);
    session->setIntervalEnabled(false);
    session->setIntervalEnabled(true);
    EXPECT_EQ(session->intervalNumber(), 60);
    EXPECT_EQ(session->intervalUnit(), Unit::minutes);
}

TEST_F(ScheduleEditorSessionTest, AUnitChangeThatWouldOverflowIsRefused) {
    // 2^62 + 1 seconds: no larger unit divides it, and minutes do not fit.
    const std::int64_t huge = (std::int64_t{1} << 62) + 1;
    auto session = openWith(R"({"interval":)" + std::to_string(huge) + "}");
    EXPECT_EQ(session->intervalNumber(), huge);
    EXPECT_EQ(session->intervalUnit(), Unit::seconds);
    session->setIntervalUnit(Unit::minutes);
    EXPECT_EQ(session->intervalUnit(), Unit::seconds);
    EXPECT_EQ(session->intervalNumber(), huge);
    EXPECT_EQ(session->model().intervalSeconds, huge);
    EXPECT_FALSE(session->isModified());
    // The number field stays usable.
    session->setIntervalNumber(5);
    EXPECT_EQ(session->model().intervalSeconds, 5);
}

TEST_F(ScheduleEditorSessionTest, IssuesComeErrorsFirstAndNumbered) {
    auto session = openWith(R"({"manual":true})");
    EXPECT_TRUE(session->issueList().empty());
    ScheduleEditorModel form = formOf(R"({"calendar":[{"day":31,"month":2,"minute":0},{}]})");
    form.jobConditions = {{ScheduleEditorModel::ID::fresh(), "j", true},
                          {ScheduleEditorModel::ID::fresh(), "j", true}};
    session->setModel(form);
    // The check reports the unreachable date and the empty row (warnings)
    // before the duplicate (an error).
    ASSERT_EQ(form.validate().front().code, "calendarDateUnreachable");
    using Issues = std::vector<DisplayIssue>;
    EXPECT_EQ(
        session->issueList(),
        (Issues{
            {0, true, "The keep-alive job condition for \u2018j\u2019 is listed twice; keep one."},
            {1, false, "Calendar row 1 asks for day 31 of February, which never exists, so it will not run."},
            {2, false, "Calendar row 2 has no time, day or month set, so it runs every minute."},
        }));
    EXPECT_TRUE(session->hasErrors());
    EXPECT_FALSE(session->canSave());
    // The list model follows.
    EXPECT_EQ(session->issuesModel()->rowCount(), 3);
    EXPECT_TRUE(session->issuesModel()->get(0).value(QStringLiteral("isError")).toBool());
    EXPECT_FALSE(session->issuesModel()->get(2).value(QStringLiteral("isError")).toBool());
}

TEST_F(ScheduleEditorSessionTest, CurrentModeOfEachKindOfForm) {
    auto session = openWith(R"({"manual":true})");
    struct Case {
        std::string triggers;
        std::optional<ModeChange> mode;
    };
    const std::vector<Case> cases = {
        {R"({"interval":60})", ModeChange::interval},
        {R"({"interval":60,"atStart":true,"manual":true,"watchPaths":["/w"],"keepAlive":{"mode":"never"}})",
         ModeChange::interval},
        {R"({"calendar":[{"minute":0}]})", ModeChange::calendar},
        {R"({"keepAlive":{"mode":"always","pathState":{"/p":true}}})", ModeChange::continuous},
        {R"({"interval":60,"calendar":[{"minute":0}]})", std::nullopt},
        {R"({"manual":true})", std::nullopt},
        {R"({"interval":60,"keepAlive":{"mode":"crashed"}})", std::nullopt},
        {R"({"keepAlive":{"mode":"crashedOrFailed"}})", std::nullopt},
        {R"({"calendar":[{"minute":0}],"keepAlive":{"mode":"always"}})", std::nullopt},
    };
    for (const Case& c : cases) {
        session->setModel(formOf(c.triggers));
        EXPECT_EQ(session->currentModeValue(), c.mode) << c.triggers;
    }
    session->setModel(formOf(R"({"calendar":[{"minute":0}]})"));
    EXPECT_EQ(session->currentMode(), QStringLiteral("calendar"));
    session->setModel(formOf(R"({"manual":true})"));
    EXPECT_EQ(session->currentMode(), QString());
}

TEST_F(ScheduleEditorSessionTest, SwitchingTheScheduleType) {
    // Nothing dropped: at once, no question; at-start, watch paths and keys
    // the editor does not know survive.
    auto session = openWith(R"({"interval":600,"atStart":true,"watchPaths":["/tmp/w"],"futureKey":7})");
    session->requestModeChange(ModeChange::calendar);
    EXPECT_EQ(session->pendingModeChange(), std::nullopt);
    Triggers t = session->model().triggers();
    EXPECT_EQ(t.interval, std::nullopt);
    ASSERT_EQ(t.calendar.size(), 1u);
    EXPECT_EQ(t.calendar[0], CalendarEntry(0, 0, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(t.atStart);
    EXPECT_EQ(t.watchPaths, std::vector<std::string>{"/tmp/w"});
    EXPECT_EQ(t.extras.count("futureKey"), 1u);
    EXPECT_EQ(session->currentModeValue(), ModeChange::calendar);

    session->requestModeChange(ModeChange::continuous);
    ASSERT_TRUE(session->pendingModeChange());
    EXPECT_EQ(session->pendingModeChange()->change, ModeChange::continuous);
    EXPECT_EQ(session->pendingModeChange()->message,
              "Switch com.example.backup to continuous running? This drops its calendar schedule (daily "
              "00:00).");
    EXPECT_EQ(session->modeChangeQuestion().toStdString(), session->pendingModeChange()->message);
    // Nothing changes until the answer; saving waits too.
    EXPECT_EQ(session->currentModeValue(), ModeChange::calendar);
    EXPECT_FALSE(session->canSave());
    EXPECT_FALSE(test::awaitFuture(session->save()));
    session->cancelModeChange();
    EXPECT_EQ(session->pendingModeChange(), std::nullopt);
    EXPECT_EQ(session->currentModeValue(), ModeChange::calendar);
    session->requestModeChange(QStringLiteral("continuous"));
    session->confirmModeChange();
    EXPECT_EQ(session->pendingModeChange(), std::nullopt);
    t = session->model().triggers();
    EXPECT_EQ(t.keepAlive.mode, KeepAliveMode::always);
    EXPECT_TRUE(t.calendar.empty());
    EXPECT_TRUE(t.atStart);
    EXPECT_EQ(t.extras.count("futureKey"), 1u);
    // Confirming without a question does nothing.
    session->confirmModeChange();
    EXPECT_EQ(session->currentModeValue(), ModeChange::continuous);

    // From a calendar to an interval: the step nearest the calendar's period.
    struct Case {
        std::string calendar;
        std::int64_t seconds;
    };
    for (const Case& c : std::vector<Case>{{R"({"minute":30,"hour":9})", 86400},
                                           {R"({"minute":15})", 3600},
                                           {R"({"minute":0,"hour":9,"weekday":1})", 604800}}) {
        session->setModel(formOf(R"({"calendar":[)" + c.calendar + "]}"));
        session->requestModeChange(ModeChange::interval);
        ASSERT_TRUE(session->pendingModeChange()) << c.calendar;
        session->confirmModeChange();
        EXPECT_EQ(session->model().intervalSeconds, c.seconds) << c.calendar;
        EXPECT_TRUE(session->model().calendar.empty());
    }
    // A form that has an interval keeps it; the keep-alive mode goes.
    session->setModel(
        formOf(R"({"interval":5400,"calendar":[{"minute":0}],"keepAlive":{"mode":"crashed"}})"));
    session->requestModeChange(ModeChange::interval);
    ASSERT_TRUE(session->pendingModeChange());
    session->confirmModeChange();
    EXPECT_EQ(session->model().intervalSeconds, 5400);
    EXPECT_EQ(session->model().keepAliveMode, KeepAliveMode::never);
    EXPECT_EQ(session->intervalNumber(), 90);
    EXPECT_EQ(session->intervalUnit(), Unit::minutes);
}

TEST_F(ScheduleEditorSessionTest, PreviewLinesInTheClocksZone) {
    const std::optional<TimeZone> berlin = ZoneinfoTimeZone::named("Europe/Berlin");
    ASSERT_TRUE(berlin);
    auto session = openWith(R"({"calendar":[{"minute":30,"hour":9}]})");
    using Lines = std::vector<std::string>;
    const Lines daily = {"Sat 2025-03-29 09:30", "Sun 2025-03-30 09:30", "Mon 2025-03-31 09:30",
                         "Tue 2025-04-01 09:30", "Wed 2025-04-02 09:30"};
    EXPECT_EQ(session->previewLineTexts(), daily);
    EXPECT_EQ(session->previewNoteText(), std::nullopt);
    // In Berlin the entry follows Berlin's wall clock: 09:30 on both sides
    // of the change to summer time, 23 hours apart across it.
    clock->setTimeZone(*berlin);
    EXPECT_EQ(session->previewLineTexts(), daily);
    const std::vector<Date> dates = session->previewDates();
    ASSERT_EQ(dates.size(), 5u);
    EXPECT_EQ(dates[1].secondsSince1970() - dates[0].secondsSince1970(), 23 * 3600);
    EXPECT_EQ(session->previewLines().size(), 5);

    // An interval counts seconds: the wall clock moves with the change.
    session->setModel(formOf(R"({"interval":86400})"));
    EXPECT_EQ(session->previewLineTexts(),
              (Lines{"Sat 2025-03-29 13:00", "Sun 2025-03-30 14:00", "Mon 2025-03-31 14:00",
                     "Tue 2025-04-01 14:00", "Wed 2025-04-02 14:00"}));
    clock->setTimeZone(TimeZone::utc());
    EXPECT_EQ(session->previewLineTexts().front(), "Sat 2025-03-29 12:00");

    // Runs less than a minute apart would read as one minute five times:
    // then the seconds show.
    session->setModel(formOf(R"({"interval":10})"));
    EXPECT_EQ(session->previewLineTexts(),
              (Lines{"Fri 2025-03-28 12:00:10", "Fri 2025-03-28 12:00:20", "Fri 2025-03-28 12:00:30",
                     "Fri 2025-03-28 12:00:40", "Fri 2025-03-28 12:00:50"}));
    session->setModel(formOf(R"({"interval":60})"));
    EXPECT_EQ(session->previewLineTexts().front(), "Fri 2025-03-28 12:01");

    // Errors and event-only schedules have notes instead.
    session->setIntervalNumber(0);
    EXPECT_TRUE(session->previewLineTexts().empty());
    EXPECT_EQ(session->previewNoteText(), "Fix the errors to see the next run times.");
    session->setModel(
        formOf(R"({"atStart":true,"manual":true,"watchPaths":["/w"],"keepAlive":{"mode":"crashed"}})"));
    EXPECT_TRUE(session->previewLineTexts().empty());
    EXPECT_EQ(session->previewNote(),
              QStringLiteral("No run times: this schedule starts on events or by hand, not at set times."));
}

TEST_F(ScheduleEditorSessionTest, SavingNothingOrErrorsWritesNothing) {
    ScriptedControlServer server(socket);
    auto session = openWith(R"({"interval":600})");
    const std::string before = bytes();
    QSignalSpy finished(session.get(), &ScheduleEditorSession::saveFinished);
    EXPECT_TRUE(test::awaitFuture(session->save()));
    EXPECT_EQ(session->messageText(), std::nullopt);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_TRUE(finished.at(0).at(0).toBool());

    session->setIntervalNumber(0);
    EXPECT_FALSE(test::awaitFuture(session->save()));
    EXPECT_EQ(session->messageText(), "Fix the errors before saving; nothing was written.");
    EXPECT_EQ(bytes(), before);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(session->editor().counter(), 0);
}

TEST_F(ScheduleEditorSessionTest, AWrittenChangeWaitsForApprovalWhetherTheDaemonRunsOrNot) {
    for (const bool daemonUp : {false, true}) {
        std::optional<ScriptedControlServer> server;
        if (daemonUp) {
            server.emplace(socket);
        }
        auto session = openWith(R"({"interval":600})");
        session->setIntervalNumber(20);
        ASSERT_TRUE(session->canSave());
        QFuture<bool> saving = session->save();
        EXPECT_TRUE(session->saving());
        EXPECT_FALSE(session->canSave());
        EXPECT_TRUE(test::awaitFuture(saving));
        EXPECT_FALSE(session->saving());
        EXPECT_EQ(session->messageText(), approvalPhrase()) << daemonUp;
        EXPECT_EQ(onDisk().interval, 1200);
        EXPECT_FALSE(approvedNow());
        EXPECT_EQ(session->original(), onDisk());
        EXPECT_FALSE(session->isModified());
        EXPECT_EQ(session->baseline(), fixture.store().readWithIdentity(kLabel).identity);
        if (daemonUp) {
            ASSERT_EQ(server->requests().size(), 1u);
            EXPECT_EQ(server->requests()[0].verb, IPCVerb::reload);
        }
    }
}

TEST_F(ScheduleEditorSessionTest, WithTheApprovalSheetASaveWaitsForTheOwnerAndKeepsTheEditUntilApproved) {
    auto approvals = test::standInApprovals();
    job(R"({"interval":3600})");
    const std::string before = bytes();
    auto editor = std::make_unique<JobEditor>(fixture.store(),
                                              std::make_shared<LiveJobControlClient>(socket, 2.0), sleep);
    editor->setApprovals(approvals.get());
    JobStore::ReadResult read = editor->read(kLabel);
    const auto session = ScheduleEditorSession::make(kLabel, std::move(editor), clock, std::nullopt, read);
    session->setIntervalNumber(2);
    QSignalSpy finished(session.get(), &ScheduleEditorSession::saveFinished);

    // Cancelled: nothing written, the edit kept, the sheet's words.
    QFuture<bool> saving = session->save();
    EXPECT_TRUE(session->saving());
    EXPECT_FALSE(session->canSave());
    ASSERT_TRUE(test::cancelSheet(*approvals));
    EXPECT_FALSE(test::awaitFuture(saving));
    EXPECT_EQ(session->message(),
              QString::fromUtf8(kLabel) + ": the approval was cancelled; nothing was written");
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(session->intervalNumber(), 2);
    EXPECT_TRUE(session->canSave());
    EXPECT_TRUE(session->conflict().isEmpty());

    // Approved: written, approved, reloaded; the new file is the baseline.
    saving = session->save();
    ASSERT_TRUE(test::typeIntoSheet(*approvals, test::kOwnerPassword));
    EXPECT_TRUE(test::awaitFuture(saving));
    EXPECT_EQ(session->message(),
              QString::fromUtf8(kLabel) + ": saved; the daemon is not running and applies it when it starts");
    EXPECT_EQ(onDisk().interval, 7200);
    EXPECT_TRUE(approvedNow());
    EXPECT_FALSE(session->isModified());
    EXPECT_EQ(session->baseline(), fixture.store().readWithIdentity(kLabel).identity);
    EXPECT_EQ(finished.count(), 2);
    EXPECT_EQ(finished.at(0).at(0).toBool(), false);
    EXPECT_EQ(finished.at(1).at(0).toBool(), true);
}

TEST_F(ScheduleEditorSessionTest, ASecondSaveWhileOneRunsIsRefused) {
    ScriptedControlServer server(socket);
    server.then(ScriptedControlServer::silence());
    auto session = openWith(R"({"interval":600})");
    session->setIntervalNumber(30);
    QFuture<bool> first = session->save();
    EXPECT_TRUE(session->saving());
    EXPECT_FALSE(test::awaitFuture(session->save()));
    // The form stays editable; the edit is not part of the write.
    session->setIntervalNumber(40);
    server.release();
    EXPECT_TRUE(test::awaitFuture(first));
    EXPECT_EQ(onDisk().interval, 1800);
    EXPECT_TRUE(session->isModified());
    EXPECT_EQ(session->messageText(), approvalPhrase());
}

TEST_F(ScheduleEditorSessionTest, ASaveTheEditorAnswersAtOnceStillEndsAfterSaveReturns) {
    // The editor's answer may be in before save() attaches what publishes
    // it: a reload answered at once, and a conflict found before any
    // exchange. save() returns saving either way; the outcome follows.
    for (const bool conflict : {false, true}) {
        job(R"({"interval":600})");
        auto editor =
            std::make_unique<JobEditor>(fixture.store(), std::make_shared<test::AnsweredAtOnce>(), sleep);
        JobStore::ReadResult read = editor->read(kLabel);
        auto session = ScheduleEditorSession::make(kLabel, std::move(editor), clock, std::nullopt, read);
        session->setIntervalNumber(20);
        if (conflict) {
            writeOutside(R"({"interval":900})");
        }
        QSignalSpy finished(session.get(), &ScheduleEditorSession::saveFinished);
        QFuture<bool> saving = session->save();
        EXPECT_TRUE(session->saving()) << conflict;
        EXPECT_FALSE(saving.isFinished()) << conflict;
        EXPECT_EQ(finished.count(), 0) << conflict;
        EXPECT_EQ(test::awaitFuture(saving), !conflict);
        EXPECT_FALSE(session->saving());
        ASSERT_EQ(finished.count(), 1) << conflict;
        EXPECT_EQ(finished.at(0).at(0).toBool(), !conflict);
        EXPECT_EQ(session->conflictText().has_value(), conflict);
        EXPECT_EQ(onDisk().interval, conflict ? 900 : 1200);
    }
}

TEST_F(ScheduleEditorSessionTest, AnOutsideEditIsAConflictUntilReloaded) {
    ScriptedControlServer server(socket);
    auto session = openWith(R"({"interval":600})");
    session->setIntervalNumber(20);
    writeOutside(R"({"interval":900})");
    const std::string outside = bytes();
    EXPECT_FALSE(test::awaitFuture(session->save()));
    EXPECT_EQ(session->conflictText(),
              "com.example.backup: the job file changed since you opened the editor; nothing was written. "
              "Reload to see the current file (your edits are discarded), or Cancel.");
    EXPECT_EQ(session->messageText(), std::nullopt);
    EXPECT_EQ(bytes(), outside);
    EXPECT_EQ(session->model().intervalSeconds, 1200);
    EXPECT_TRUE(session->isModified());
    EXPECT_FALSE(session->canSave());
    EXPECT_TRUE(server.requests().empty());

    EXPECT_TRUE(test::awaitFuture(session->reload()));
    EXPECT_EQ(session->conflictText(), std::nullopt);
    EXPECT_EQ(session->messageText(), std::nullopt);
    EXPECT_EQ(session->model().intervalSeconds, 900);
    EXPECT_EQ(session->intervalNumber(), 15);
    EXPECT_FALSE(session->isModified());

    // A reload that fails says so and changes nothing else.
    session->setIntervalNumber(16);
    ::unlink(path.c_str());
    EXPECT_FALSE(test::awaitFuture(session->reload()));
    EXPECT_EQ(session->messageText(), "com.example.backup: no job file for com.example.backup");
    EXPECT_EQ(session->model().intervalSeconds, 960);
}

TEST_F(ScheduleEditorSessionTest, TriggersChangedDuringTheReloadWaitMakeTheNextSaveAConflict) {
    ScriptedControlServer server(socket);
    // The daemon's answer comes after another writer changed the triggers.
    server.then(ScriptedControlServer::reply([this](const IPCRequest& request) {
        writeOutside(R"({"interval":3000})");
        return IPCResponse::success(request.id, JSONValue::object());
    }));
    auto session = openWith(R"({"interval":600})");
    const FileIdentity before = session->baseline();
    session->setIntervalNumber(20);
    EXPECT_TRUE(test::awaitFuture(session->save()));
    EXPECT_EQ(session->baseline(), before);
    EXPECT_EQ(onDisk().interval, 3000);

    fixture.approve(kLabel);
    session->setIntervalNumber(25);
    EXPECT_FALSE(test::awaitFuture(session->save()));
    EXPECT_TRUE(session->conflictText().has_value());
    EXPECT_EQ(onDisk().interval, 3000);

    // Without such a change the identity read after the write is taken, and
    // the next save (once approved) goes through.
    EXPECT_TRUE(test::awaitFuture(session->reload()));
    session->setIntervalNumber(60);
    EXPECT_TRUE(test::awaitFuture(session->save()));
    EXPECT_EQ(session->baseline(), fixture.store().readWithIdentity(kLabel).identity);
    fixture.approve(kLabel);
    session->setIntervalNumber(61);
    EXPECT_TRUE(test::awaitFuture(session->save()));
    EXPECT_EQ(onDisk().interval, 3660);
}

TEST_F(ScheduleEditorSessionTest, ThePreviewCountsFromTheDaemonsAnchorUntilTheTimesChange) {
    ScriptedControlServer server(socket);
    const Date anchor = kNow - 100.0;
    auto session = openWith(R"({"interval":600})", anchor);
    EXPECT_EQ(session->previewDates().front(), anchor + 600.0);
    // An unsaved change of the interval counts from now.
    session->setIntervalNumber(20);
    EXPECT_EQ(session->previewDates().front(), kNow + 1200.0);
    session->setIntervalNumber(10);

    // Only the watch paths changed: the daemon's anchor stays.
    session->addWatchPath();
    session->setWatchPath(0, QStringLiteral("/tmp/inbox"));
    EXPECT_TRUE(test::awaitFuture(session->save()));
    EXPECT_EQ(session->scheduleAnchor(), anchor);
    EXPECT_EQ(session->previewDates().front(), anchor + 600.0);

    // The interval changed: from the moment of the save.
    fixture.approve(kLabel);
    clock->advance(30);
    session->setIntervalNumber(20);
    EXPECT_TRUE(test::awaitFuture(session->save()));
    EXPECT_EQ(session->scheduleAnchor(), kNow + 30.0);
    EXPECT_EQ(session->previewDates().front(), kNow + 30.0 + 1200.0);

    // A reload that finds other times drops the anchor.
    writeOutside(R"({"interval":60})");
    EXPECT_TRUE(test::awaitFuture(session->reload()));
    EXPECT_EQ(session->scheduleAnchor(), std::nullopt);
}

TEST_F(ScheduleEditorSessionTest, CalendarRowsAndTheirCells) {
    auto session =
        openWith(R"({"calendar":[{"minute":30,"hour":9,"weekday":7},{"minute":15,"day":31,"month":2},)"
                 R"({"minute":60,"hour":24,"weekday":-1,"day":0}]})");
    ValueListModelBase* rows = session->calendarRowsModel();
    ASSERT_EQ(rows->rowCount(), 3);
    const auto role = [&](int row, const char* name) {
        return rows->get(row).value(QString::fromUtf8(name));
    };
    EXPECT_EQ(role(0, "dayChip").toInt(), 0);
    EXPECT_FALSE(role(0, "anyDay").toBool());
    EXPECT_TRUE(role(0, "timeJoint").toBool());
    EXPECT_EQ(role(0, "dayIndex").toInt(), 0);
    EXPECT_EQ(role(0, "monthText").toString(), QString());
    EXPECT_TRUE(role(1, "anyDay").toBool());
    EXPECT_EQ(role(1, "dayChip").toInt(), -1);
    EXPECT_FALSE(role(1, "timeJoint").toBool());
    EXPECT_EQ(role(1, "hourIndex").toInt(), 0);
    EXPECT_EQ(role(1, "minuteIndex").toInt(), 16);
    EXPECT_EQ(role(1, "dayIndex").toInt(), 31);
    EXPECT_EQ(role(1, "monthText").toString(), QStringLiteral("month 2"));
    EXPECT_TRUE(role(1, "hour").isNull());
    EXPECT_EQ(role(2, "dayChip").toInt(), -1);
    EXPECT_FALSE(role(2, "anyDay").toBool());
    EXPECT_EQ(role(2, "hourIndex").toInt(), -1);
    EXPECT_EQ(role(2, "minuteIndex").toInt(), -1);
    EXPECT_EQ(role(2, "dayIndex").toInt(), -1);

    // Chips: the chosen one returns to any day, another sets its day, a
    // weekday that chooses none takes the pressed one.
    const QString first = role(0, "rowId").toString();
    const QString third = role(2, "rowId").toString();
    QSignalSpy reset(rows, &QAbstractItemModel::modelReset);
    QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
    session->pressWeekdayChip(first, 0);
    EXPECT_EQ(session->model().calendar[0].weekday, std::nullopt);
    session->pressWeekdayChip(first, 1);
    EXPECT_EQ(session->model().calendar[0].weekday, 1);
    session->pressWeekdayChip(first, 1);
    EXPECT_EQ(session->model().calendar[0].weekday, std::nullopt);
    session->pressWeekdayChip(first, -1);
    EXPECT_EQ(session->model().calendar[0].weekday, std::nullopt);
    session->pressWeekdayChip(first, 0);
    EXPECT_EQ(session->model().calendar[0].weekday, 0);
    session->pressWeekdayChip(third, 3);
    EXPECT_EQ(session->model().calendar[2].weekday, 3);

    session->setCalendarTime(third, 10, 5);
    EXPECT_EQ(session->model().calendar[2].hour, 10);
    EXPECT_EQ(session->model().calendar[2].minute, 5);
    session->setCalendarField(third, QStringLiteral("day"), QVariant());
    EXPECT_EQ(session->model().calendar[2].day, std::nullopt);
    session->setCalendarField(third, QStringLiteral("hour"), QVariant(8));
    EXPECT_EQ(session->model().calendar[2].hour, 8);
    // The month is shown and kept, never edited here.
    session->setCalendarField(third, QStringLiteral("month"), QVariant(3));
    EXPECT_EQ(session->model().calendar[2].month, std::nullopt);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(removed.count(), 0);

    // Add at the end, remove by id; the others keep their order.
    session->addCalendarRow();
    ASSERT_EQ(session->model().calendar.size(), 4u);
    EXPECT_EQ(session->model().calendar[3].hour, 0);
    EXPECT_EQ(session->model().calendar[3].minute, 0);
    EXPECT_EQ(session->model().calendar[3].weekday, std::nullopt);
    const auto second = session->model().calendar[1].id;
    session->removeCalendarRow(first);
    ASSERT_EQ(session->model().calendar.size(), 3u);
    EXPECT_EQ(session->model().calendar[0].id, second);
    EXPECT_EQ(rows->rowCount(), 3);
}

TEST_F(ScheduleEditorSessionTest, ConditionsWatchPathsAndKeepAlive) {
    auto session = openWith(R"({"manual":true,"keepAlive":{"mode":"onFailure"}})");
    EXPECT_EQ(
        session->keepAliveModes(),
        (QStringList{QStringLiteral("never"), QStringLiteral("always"), QStringLiteral("crashedOrFailed"),
                     QStringLiteral("crashed"), QStringLiteral("onFailure")}));
    session->setKeepAliveMode(QStringLiteral("always"));
    EXPECT_EQ(session->keepAliveMode(), QStringLiteral("always"));
    EXPECT_EQ(session->keepAliveModes().size(), 4);

    ValueListModelBase* paths = session->pathConditionsModel();
    session->addCondition(QStringLiteral("path"));
    session->addCondition(QStringLiteral("job"));
    ASSERT_EQ(paths->rowCount(), 1);
    EXPECT_EQ(paths->get(0).value(QStringLiteral("subject")).toString(), QString());
    EXPECT_TRUE(paths->get(0).value(QStringLiteral("expected")).toBool());
    EXPECT_TRUE(session->jobConditionsModel()->get(0).value(QStringLiteral("expected")).toBool());
    const QString id = paths->get(0).value(QStringLiteral("conditionId")).toString();
    // Typing changes the row in place.
    QSignalSpy removed(paths, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changedRows(paths, &QAbstractItemModel::dataChanged);
    for (const char* typed : {"/", "/t", "/tm"}) {
        session->setConditionSubject(QStringLiteral("path"), id, QString::fromUtf8(typed));
    }
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(changedRows.count(), 3);
    session->setConditionExpected(QStringLiteral("path"), id, false);
    EXPECT_EQ(session->model().pathConditions[0].subject, "/tm");
    EXPECT_FALSE(session->model().pathConditions[0].expected);
    // Two rows of one subject are two rows; removing one leaves the other.
    session->addCondition(QStringLiteral("path"));
    const QString other = paths->get(1).value(QStringLiteral("conditionId")).toString();
    session->setConditionSubject(QStringLiteral("path"), other, QStringLiteral("/tm"));
    EXPECT_EQ(paths->rowCount(), 2);
    session->removeCondition(QStringLiteral("path"), id);
    ASSERT_EQ(session->model().pathConditions.size(), 1u);
    EXPECT_EQ(paths->get(0).value(QStringLiteral("conditionId")).toString(), other);
    session->removeCondition(QStringLiteral("path"), id);
    EXPECT_EQ(paths->rowCount(), 1);

    // Watch paths by position; indexes outside the list are ignored.
    for (const char* p : {"a", "b", "c"}) {
        session->addWatchPath();
        session->setWatchPath(static_cast<int>(session->model().watchPaths.size()) - 1, QString::fromUtf8(p));
    }
    session->removeWatchPath(1);
    EXPECT_EQ(session->model().watchPaths, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(session->watchPathsModel()->get(1).value(QStringLiteral("path")).toString(),
              QStringLiteral("c"));
    session->setWatchPath(2, QStringLiteral("x"));
    session->removeWatchPath(-1);
    EXPECT_EQ(session->model().watchPaths, (std::vector<std::string>{"a", "c"}));
    session->setAtStart(true);
    session->setManual(false);
    EXPECT_TRUE(session->model().atStart);
    EXPECT_FALSE(session->model().manual);
}

}  // namespace
}  // namespace marnow::ui
