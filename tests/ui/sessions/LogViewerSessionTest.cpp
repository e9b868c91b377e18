#include "MarnowUI/sessions/LogViewerSession.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "MarnowUI/model/JobEditTexts.hpp"
#include "tests/support/FixtureClosing.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/SupportFixture.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

using test::SupportFixture;

class LogViewerSessionTest : public ::testing::Test {
  protected:
    std::string log(const std::string& name) const { return dir.path() + "/" + name; }

    // A job whose output goes to `out` and `err` (JSON values or absent).
    void job(const std::string& label, const std::optional<std::string>& out,
             const std::optional<std::string>& err) const {
        std::string json = R"({"label":")" + label + R"(","argv":["/bin/true"],"triggers":{"manual":true})";
        if (out) {
            json += R"(,"stdout":")" + *out + "\"";
        }
        if (err) {
            json += R"(,"stderr":")" + *err + "\"";
        }
        // As it stands: the readers must cope with files validation refuses.
        fixture.writeRawJob(label, json + "}");
    }

    std::unique_ptr<LogViewerSession> open(const std::string& label,
                                           LogViewerSession::Seams seams = {}) const {
        auto* held = dynamic_cast<test::HeldTasks*>(seams.tasks.get());
        QFuture<LogViewerSession::Made> made = LogViewerSession::open(
            label, fixture.supportDir(), TimeZone::utc(), LogViewerSession::maxTailLines,
            LogViewerSession::maxTailBytes, std::move(seams));
        if (held != nullptr) {
            held->run(held->size() - 1);  // the job file's read
        }
        return test::awaitFuture(made)();
    }

    static std::vector<std::string> texts(const LogViewerSession& session) {
        std::vector<std::string> lines;
        for (const LogLine& line : session.tailLines()) {
            lines.push_back(line.text);
        }
        return lines;
    }

    marnow::test::TempDir dir{"ui-logviewer"};
    SupportFixture fixture{dir.path()};
};

TEST_F(LogViewerSessionTest, StreamsAndTheFirstSelected) {
    job("same", log("a"), log("a"));
    job("two", log("a"), log("b"));
    job("errOnly", "/dev/null", log("b"));
    job("none", std::nullopt, "");
    struct Case {
        std::string label;
        std::vector<LogStream> streams;
        QStringList names;
    };
    const std::vector<Case> cases = {
        {"same", {LogStream::output}, {"output"}},
        {"two", {LogStream::stdOut, LogStream::stdErr}, {"stdout", "stderr"}},
        {"errOnly", {LogStream::stdErr}, {"stderr"}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) {
        const auto session = open(c.label);
        EXPECT_EQ(session->streamList(), c.streams) << c.label;
        EXPECT_EQ(session->streams(), c.names);
        EXPECT_EQ(session->selectedStream(),
                  c.streams.empty() ? std::nullopt : std::optional(c.streams.front()));
        EXPECT_EQ(session->pickerShown(), c.streams.size() >= 2);
        EXPECT_EQ(session->paths().paths.size(), c.streams.size());
        EXPECT_FALSE(session->loading());
        EXPECT_TRUE(session->runLines().empty());
    }
}

TEST_F(LogViewerSessionTest, ConstructionFailsForAMissingJob) {
    try {
        test::awaitFailure(LogViewerSession::open("com.example.gone", fixture.supportDir(), TimeZone::utc()));
        FAIL() << "no failure";
    } catch (const JobEditFailure& failure) {
        EXPECT_EQ(failure, (JobEditFailure{"no job file for com.example.gone", false}));
    }
    const std::string longLabel(250, 'l');
    job(longLabel, std::nullopt, std::nullopt);
    EXPECT_EQ(open(longLabel)->displayLabel().toStdString(), std::string(199, 'l') + "\u2026");
}

TEST_F(LogViewerSessionTest, RefreshPublishesRunsTailAndNotes) {
    job("two", log("out"), log("err"));
    SupportFixture::writeFile(log("out"), "first\n\nthird " + std::string(5000, 'x') + "\n");
    SupportFixture::writeFile(log("err"), "oops\n");
    for (int i = 0; i < 250; ++i) {
        fixture.appendRun(RunRecord("two", "manual", Date(1000 + i), 1, 0, false,
                                    RecordedExit(RecordedExit::Kind::status, i % 2, Date(1001 + i))));
    }
    const auto session = open("two");
    QSignalSpy loading(session.get(), &LogViewerSession::loadingChanged);
    test::awaitFuture(session->refresh());
    EXPECT_EQ(loading.count(), 2);
    EXPECT_FALSE(session->loading());
    ASSERT_EQ(session->runLines().size(), 200u);
    EXPECT_EQ(session->runLines()[0].exit, "exit 1");
    EXPECT_EQ(session->runsNote(), "50 older runs not shown");
    ASSERT_EQ(session->tailLines().size(), 3u);
    EXPECT_EQ(session->tailLines()[1].text, "");
    EXPECT_EQ(session->tailLines()[2].text, "third " + std::string(3993, 'x') + "\u2026");
    EXPECT_EQ(session->tailLines()[2].id, 2);
    EXPECT_EQ(session->logNote().toStdString(), log("out") + " (4.9 KB)");
    EXPECT_EQ(session->longestTailLine().toStdString(), session->tailLines()[2].text);
    EXPECT_EQ(session->runsModel()->rowCount(), 200);
    EXPECT_EQ(session->tailModel()->get(0).value(QStringLiteral("text")).toString(), QStringLiteral("first"));

    // Another stream: selected at once, its tail after the refresh.
    QFuture<void> switched = session->select(LogStream::stdErr);
    EXPECT_EQ(session->selected(), QStringLiteral("stderr"));
    EXPECT_TRUE(session->loading());
    test::awaitFuture(switched);
    EXPECT_EQ(texts(*session), std::vector<std::string>{"oops"});
    EXPECT_EQ(session->logNote().toStdString(), log("err") + " (5 bytes)");
}

TEST_F(LogViewerSessionTest, AJobWithoutALogStillShowsItsRuns) {
    job("quiet", "/dev/null", std::nullopt);
    fixture.appendRun(RunRecord("quiet", "manual", Date(1000), 1, 0, false,
                                RecordedExit(RecordedExit::Kind::signal, 9, Date(1002))));
    const auto session = open("quiet");
    test::awaitFuture(session->refresh());
    EXPECT_TRUE(session->tailLines().empty());
    EXPECT_EQ(session->logNote(), QStringLiteral("this job has no log file (its output goes to /dev/null)"));
    ASSERT_EQ(session->runLines().size(), 1u);
    EXPECT_EQ(session->runLines()[0].exit, "signal 9");
    EXPECT_EQ(session->runsNote(), QString());
}

TEST_F(LogViewerSessionTest, AnUnreadableLogIsTheNote) {
    job("missing", log("never-written"), std::nullopt);
    const auto session = open("missing");
    test::awaitFuture(session->refresh());
    EXPECT_TRUE(session->tailLines().empty());
    EXPECT_EQ(session->logNote().toStdString(), log("never-written") + ": the log file does not exist yet");
    EXPECT_EQ(session->longestTailLine(), QString());
}

// A job whose file says "policy": {"runAs": "root"}: the helper runs it,
// records its runs and makes its logs root's.
TEST_F(LogViewerSessionTest, ARootJobSaysWhoRecordsItsRunsAndHowToReadItsLog) {
    marnow::test::writeFile(log("root.log"), "uid=0(root)\n");
    fixture.writeRawJob("rooted", R"({"label":"rooted","argv":["/usr/bin/id"],"triggers":{"interval":60},)"
                                  R"("stdout":")" +
                                      log("root.log") + R"(","policy":{"runAs":"root"}})");
    job("plain", log("root.log"), std::nullopt);
    // What a user other than root meets opening the file.
    struct Refusing final : LogFileCalls {
        int open(const char*, int) override {
            errno = EACCES;
            return -1;
        }
    };
    static Refusing refusing;
    struct Case {
        const char* label;
        std::string rootNote;
        std::string note;
    };
    const std::string denied = log("root.log") + ": cannot open the log file: " + std::strerror(EACCES);
    const std::vector<Case> cases = {
        {"rooted",
         "This job runs as root: the privileged helper starts it. Each start the helper accepted is listed "
         "as "
         "run by the helper; how it ended is unknown unless the helper reports it ('marnowctl helper status' "
         "shows whether the helper runs).",
         denied + "; a root job's log is root's: read it with sudo"},
        {"plain", "", denied},
    };
    for (const Case& c : cases) {
        LogViewerSession::Seams seams;
        seams.files = &refusing;
        const auto session = open(c.label, seams);
        test::awaitFuture(session->refresh());
        EXPECT_EQ(session->noRunsText().toStdString(), "No runs recorded for this job.") << c.label;
        EXPECT_EQ(session->rootNote().toStdString(), c.rootNote) << c.label;
        EXPECT_EQ(session->logNote().toStdString(), c.note) << c.label;
    }
}

// The runs of a root job as the daemon records them when the privileged
// helper accepted a start: each start is listed, run by the helper, with its
// end unknown until the helper reports one; the note stays on the sheet
// with runs listed.
TEST_F(LogViewerSessionTest, ARootJobListsEachStartTheHelperMade) {
    fixture.writeRawJob("rooted", R"({"label":"rooted","argv":["/usr/bin/id"],"triggers":{"interval":60},)"
                                  R"("policy":{"runAs":"root"}})");
    // As the daemon writes them: a start refused before the approval, then
    // two the helper accepted (one with a pid), exit unknown; one whose end
    // the helper reported.
    fixture.appendRunLine(R"({"exit":{"at":1000,"exitKind":"unknown"},"label":"rooted","queuedMs":0,)"
                          R"("skipReason":"not approved in the helper","skippedOverlap":false,)"
                          R"("startedAt":1000,"trigger":"schedule"})");
    fixture.appendRunLine(R"({"exit":{"at":1060,"exitKind":"unknown"},"label":"rooted","pid":4242,)"
                          R"("queuedMs":0,"runBy":"helper","skippedOverlap":false,"startedAt":1060,)"
                          R"("trigger":"schedule"})");
    fixture.appendRunLine(R"({"exit":{"at":1120,"exitKind":"unknown"},"label":"rooted","queuedMs":0,)"
                          R"("runBy":"helper","skippedOverlap":false,"startedAt":1120,"trigger":"manual"})");
    fixture.appendRunLine(R"({"exit":{"at":1185,"code":0,"exitKind":"status"},"label":"rooted",)"
                          R"("queuedMs":0,"runBy":"helper","skippedOverlap":false,"startedAt":1180,)"
                          R"("trigger":"schedule"})");
    const auto session = open("rooted");
    test::awaitFuture(session->refresh());
    const std::vector<RunLine>& runs = session->runLines();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0], (RunLine{0, "1970-01-01 00:19:40", "1970-01-01 00:19:45", "exit 0", "5.0s",
                                "schedule, run by the helper", ""}));
    EXPECT_EQ(runs[1], (RunLine{1, "1970-01-01 00:18:40", "\u2014", "exit unknown", "\u2014",
                                "manual, run by the helper", ""}));
    EXPECT_EQ(runs[2], (RunLine{2, "1970-01-01 00:17:40", "\u2014", "exit unknown", "\u2014",
                                "schedule, run by the helper", ""}));
    EXPECT_EQ(runs[3].exit, "skipped");
    EXPECT_EQ(runs[3].reason, "not approved in the helper");
    EXPECT_EQ(runs[3].trigger, "schedule");
    EXPECT_FALSE(session->rootNote().isEmpty()) << "the note stays with runs listed";
}

TEST_F(LogViewerSessionTest, ARelativeLogPathShowsWhyItIsNotRead) {
    // An invalid job: "stdout": "out.log". The app's working folder holds
    // a file of that name, which is not the job's log.
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    marnow::test::writeFile(log("out.log"), "someone else's file\n");
    job("relative", "out.log", std::nullopt);
    const auto session = open("relative");
    test::awaitFuture(session->refresh());
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(session->tailLines().empty());
    EXPECT_EQ(session->logNote().toStdString(), "out.log: " + std::string(LogTail::relativeProblem));
}

// One read out per sheet: refreshes asked for while it is out wait for it,
// and a read that answers after a newer refresh was asked for is dropped
// and made again, so the runs and the tail shown are the newest.
TEST_F(LogViewerSessionTest, ARefreshWhileAReadIsOutWaitsForItAndThenReadsAgain) {
    job("two", log("out"), log("err"));
    auto tasks = std::make_shared<test::HeldTasks>();
    const auto session = open("two", {tasks, nullptr});

    SupportFixture::writeFile(log("out"), "old\n");
    SupportFixture::writeFile(log("err"), "err\n");
    QFuture<void> first = session->refresh();
    QFuture<void> second = session->refresh();
    ASSERT_EQ(tasks->size(), 1u) << "one read out per sheet";
    // The read out reads "old"; the refresh asked for after it reads "new".
    tasks->run(0);
    SupportFixture::writeFile(log("out"), "new\n");
    test::awaitCondition([&] { return tasks->size() == 1; }, "the read made again");
    EXPECT_TRUE(session->loading());
    EXPECT_TRUE(session->tailLines().empty()) << "the older read was not shown";
    EXPECT_FALSE(first.isFinished());

    tasks->run(0);
    test::awaitFuture(second);
    EXPECT_TRUE(first.isFinished());
    EXPECT_FALSE(session->loading());
    EXPECT_EQ(texts(*session), std::vector<std::string>{"new"});

    // A stream picked while a read is out: selected at once, read after it.
    QFuture<void> refreshed = session->refresh();
    QFuture<void> switched = session->select(LogStream::stdErr);
    EXPECT_EQ(session->selected(), QStringLiteral("stderr"));
    ASSERT_EQ(tasks->size(), 1u);
    tasks->run(0);
    test::awaitCondition([&] { return tasks->size() == 1; }, "the read of the stream picked");
    tasks->run(0);
    test::awaitFuture(switched);
    EXPECT_TRUE(refreshed.isFinished());
    EXPECT_EQ(texts(*session), std::vector<std::string>{"err"});
    EXPECT_FALSE(session->loading());
}

// Sheets of one job that show one log share the read out: opening the sheet
// again and again while it hangs adds no read.
TEST_F(LogViewerSessionTest, SheetsOfOneLogShareTheReadOut) {
    job("two", log("out"), std::nullopt);
    SupportFixture::writeFile(log("out"), "line\n");
    auto tasks = std::make_shared<test::HeldTasks>();
    const auto one = open("two", {tasks, nullptr});
    const auto other = open("two", {tasks, nullptr});
    QFuture<void> a = one->refresh();
    QFuture<void> b = other->refresh();
    ASSERT_EQ(tasks->size(), 1u);
    tasks->run(0);
    test::awaitFuture(a);
    test::awaitFuture(b);
    EXPECT_EQ(texts(*one), std::vector<std::string>{"line"});
    EXPECT_EQ(texts(*other), std::vector<std::string>{"line"});
    // Once in, the next refresh reads anew.
    (void)one->refresh();
    EXPECT_EQ(tasks->size(), 1u);
    tasks->runAll();
}

// A runner that starts every job on a thread of its own and counts what the
// session tells it of jobs that outlast their wait, and the jobs still
// running (the test waits for them before what they reach goes).
class CountingThreads final : public TaskRunner {
  public:
    void start(std::function<void()> job) override {
        ++running;
        std::thread([job = std::move(job), running = &running]() mutable {
            job();
            job = nullptr;  // what it holds goes while it is counted
            --*running;
        }).detach();
    }
    void release() override { ++released; }
    void reclaim() override { ++reclaimed; }
    std::atomic<int> released = 0;
    std::atomic<int> reclaimed = 0;
    std::atomic<int> running = 0;
};

// A log on a mount that stopped answering: after the time limit the sheet
// says so and the read no longer counts against its pool; Refresh clicks
// meanwhile wait for that read (no new one) with the same limit; once the
// mount answers, the sheet reads again.
TEST_F(LogViewerSessionTest, ALogThatDoesNotAnswerIsSaidAndHoldsNoPlaceInThePool) {
    job("dead", log("out"), std::nullopt);
    SupportFixture::writeFile(log("out"), "revived\n");
    for (int i = 0; i < 3; ++i) {
        fixture.appendRun(RunRecord("dead", "manual", Date(1000 + i), 1, 0, false,
                                    RecordedExit(RecordedExit::Kind::status, 0, Date(1001 + i))));
    }
    test::DeadMount mount;
    struct OnTheMount final : LogFileCalls {
        explicit OnTheMount(test::DeadMount& m) : mount(m) {}
        int stat(const char* path, struct stat* info) override {
            mount.pass();
            return LogFileCalls::stat(path, info);
        }
        test::DeadMount& mount;
    } calls(mount);
    auto runner = std::make_shared<CountingThreads>();
    auto sleep = std::make_shared<test::TimerSleep>();
    const auto session = open("dead", {runner, &calls, sleep, 10});
    // Last: the mount answers, and the read's thread, which reaches the mount
    // and the calls above, has ended before they go (also when a check
    // below failed while the mount was dead).
    marnow::test::FixtureClosing closing;
    closing.waitUntil("the read's thread", [runner] { return runner->running == 0; });
    closing.add("the mount", [&mount] { mount.revive(); });

    QFuture<void> first = session->refresh();
    test::awaitCondition([&] { return mount.waiting() == 1; }, "the read at the mount");
    EXPECT_EQ(sleep->requested, std::vector<double>{10});
    EXPECT_TRUE(session->loading());
    sleep->expireAll();
    test::awaitFuture(first);
    EXPECT_FALSE(session->loading());
    EXPECT_EQ(session->logNote().toStdString(), LogViewerTexts::notAnsweringNote(log("out"), 10));
    EXPECT_EQ(session->logNote().toStdString(),
              log("out") +
                  " does not answer (no reply within 10 s: the disk or network mount that holds it may be "
                  "down); Refresh waits for it again");
    EXPECT_EQ(runner->released, 1) << "the read no longer counts against its pool";
    EXPECT_TRUE(session->readOut());

    // Fifty Refresh clicks wait for the read out; none starts another.
    for (int i = 0; i < 50; ++i) {
        session->requestRefresh();
    }
    EXPECT_TRUE(session->loading());
    test::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(mount.arrivals(), 1);
    EXPECT_EQ(sleep->running(), 1u) << "one wait, with the same limit";
    sleep->expireAll();
    test::awaitCondition([&] { return !session->loading(); }, "the second wait's end");
    EXPECT_EQ(runner->released, 1);

    // The mount answers: the refreshes asked for meanwhile read anew.
    mount.revive();
    test::awaitCondition([&] { return runner->reclaimed == 1; }, "the read's return");
    test::awaitCondition([&] { return texts(*session) == std::vector<std::string>{"revived"}; },
                         "the log read again");
    EXPECT_EQ(session->logNote().toStdString(), log("out") + " (8 bytes)");
    EXPECT_EQ(session->runLines().size(), 3u);
    EXPECT_FALSE(session->loading());
    EXPECT_FALSE(session->readOut());
}

TEST_F(LogViewerSessionTest, WorkDoneBeforeRefreshReturnsIsStillPublishedLater) {
    // The pool may finish the read before refresh() has attached what
    // publishes it; a runner that does the work at once shows that case.
    struct AtOnce final : TaskRunner {
        void start(std::function<void()> job) override { job(); }
    };
    job("two", log("out"), log("err"));
    SupportFixture::writeFile(log("out"), "out\n");
    SupportFixture::writeFile(log("err"), "err\n");
    const auto session = open("two", {std::make_shared<AtOnce>(), nullptr});
    QSignalSpy published(session.get(), &LogViewerSession::published);
    for (const LogStream stream : {LogStream::stdOut, LogStream::stdErr}) {
        QFuture<void> refreshed = session->select(stream);
        EXPECT_TRUE(session->loading());
        EXPECT_FALSE(refreshed.isFinished());
        test::awaitFuture(refreshed);
        EXPECT_FALSE(session->loading());
    }
    EXPECT_EQ(published.count(), 2);
    EXPECT_EQ(texts(*session), std::vector<std::string>{"err"});
}

TEST_F(LogViewerSessionTest, AResultForAClosedSheetIsDropped) {
    job("two", log("out"), std::nullopt);
    auto tasks = std::make_shared<test::HeldTasks>();
    auto session = open("two", {tasks, nullptr});
    QFuture<void> pending = session->refresh();
    session.reset();
    tasks->runAll();
    test::awaitCondition([&] { return pending.isFinished(); }, "the refresh to end");
    EXPECT_TRUE(pending.isCanceled());
}

}  // namespace
}  // namespace marnow::ui
