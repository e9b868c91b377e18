#include "MarnowUI/sessions/LogViewerSession.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "MarnowUI/model/JobEditTexts.hpp"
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
        std::string noRuns;
        std::string note;
    };
    const std::string denied = log("root.log") + ": cannot open the log file: " + std::strerror(EACCES);
    const std::vector<Case> cases = {
        {"rooted",
         "This job runs as root: the privileged helper starts it and records its runs in the helper's log, "
         "not "
         "here ('marnowctl helper status' shows whether the helper runs).",
         denied + "; a root job's log is root's: read it with sudo"},
        {"plain", "No runs recorded for this job.", denied},
    };
    for (const Case& c : cases) {
        const auto session = open(c.label, LogViewerSession::Seams{nullptr, &refusing});
        test::awaitFuture(session->refresh());
        EXPECT_EQ(session->noRunsText().toStdString(), c.noRuns) << c.label;
        EXPECT_EQ(session->logNote().toStdString(), c.note) << c.label;
    }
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

TEST_F(LogViewerSessionTest, OnlyTheNewestOfOverlappingRefreshesPublishes) {
    job("two", log("out"), std::nullopt);
    auto tasks = std::make_shared<test::HeldTasks>();
    const auto session = open("two", {tasks, nullptr});

    SupportFixture::writeFile(log("out"), "old\n");
    QFuture<void> first = session->refresh();
    QFuture<void> second = session->refresh();
    ASSERT_EQ(tasks->size(), 2u);
    // The first refresh's work reads "old"; the second's reads "new".
    tasks->run(0);
    SupportFixture::writeFile(log("out"), "new\n");
    test::awaitCondition([&] { return first.isFinished(); }, "the first refresh");
    EXPECT_TRUE(session->loading());
    EXPECT_TRUE(session->tailLines().empty());
    EXPECT_EQ(session->logNote(), QString());

    tasks->run(0);
    test::awaitFuture(second);
    EXPECT_FALSE(session->loading());
    EXPECT_EQ(texts(*session), std::vector<std::string>{"new"});

    // Finished in the other order: the older result is dropped.
    QFuture<void> third = session->refresh();
    SupportFixture::writeFile(log("out"), "newest\n");
    QFuture<void> fourth = session->refresh();
    tasks->run(1);
    test::awaitFuture(fourth);
    EXPECT_EQ(texts(*session), std::vector<std::string>{"newest"});
    SupportFixture::writeFile(log("out"), "stale\n");
    tasks->run(0);
    test::awaitFuture(third);
    EXPECT_EQ(texts(*session), std::vector<std::string>{"newest"});
    EXPECT_FALSE(session->loading());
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
