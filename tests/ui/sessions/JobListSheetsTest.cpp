#include "MarnowUI/sessions/JobListSheets.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <functional>
#include <string>
#include <vector>

#include "MarnowUI/sessions/LogViewerSession.hpp"
#include "MarnowUI/sessions/ScheduleEditorSession.hpp"
#include "MarnowUI/sessions/ScriptEditorSession.hpp"
#include "core/scheduling/ScheduleClock.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/SupportFixture.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

using Sheet = JobListSheets::Sheet;

constexpr const char* kLabel = "com.example.backup";

class JobListSheetsTest : public ::testing::Test {
  protected:
    JobListSheetsTest() {
        fixture.writeJob(R"({"label":"com.example.backup","argv":["/bin/sh","-c","echo hi"],)"
                         R"("stdout":")" +
                         dir.path() + R"(/out.log","triggers":{"interval":600}})");
        fixture.approve(kLabel);
    }

    struct Case {
        const char* kind;
        Sheet sheet;
        std::function<JobListSheets::Factory(std::shared_ptr<TaskRunner>)> factory;
    };

    std::vector<Case> cases() const {
        const std::string supportDir = fixture.supportDir();
        // No daemon listens there; opening a sheet asks none.
        const auto client = std::make_shared<LiveJobControlClient>(supportDir + "/run/control.sock", 2.0);
        const std::string home = dir.path();
        return {
            {"schedule", Sheet::schedule,
             [=](std::shared_ptr<TaskRunner> tasks) {
                 return JobListSheets::scheduleEditor(
                     supportDir, client, std::make_shared<FixedScheduleClock>(Date(1'743'163'200)), nullptr,
                     std::move(tasks));
             }},
            {"script", Sheet::script,
             [=](std::shared_ptr<TaskRunner> tasks) {
                 return JobListSheets::scriptEditor(supportDir, client, home, nullptr, std::move(tasks));
             }},
            {"log", Sheet::log,
             [=](std::shared_ptr<TaskRunner> tasks) {
                 return JobListSheets::logViewer(supportDir, std::move(tasks));
             }},
        };
    }

    marnow::test::TempDir dir{"ui-sheets"};
    test::SupportFixture fixture{dir.path()};
};

// A home on a mount that does not answer: the sheet's files are read off the
// GUI thread while the sheet says it opens; the session is shown once they
// are in.
TEST_F(JobListSheetsTest, EverySheetReadsItsFilesOffTheGuiThread) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.kind);
        auto held = std::make_shared<test::HeldTasks>();
        JobListSheets sheets(nullptr);
        sheets.setFactory(c.sheet, c.factory(held));
        QSignalSpy active(&sheets, &JobListSheets::activeChanged);
        sheets.open(c.sheet, kLabel);
        EXPECT_TRUE(sheets.opening());
        EXPECT_EQ(sheets.openingLabel(), QString::fromUtf8(kLabel));
        EXPECT_TRUE(test::postedEventRuns()) << "the read is parked";
        EXPECT_EQ(sheets.activeSession(), nullptr);
        EXPECT_EQ(active.count(), 0);
        ASSERT_EQ(held->size(), 1u);
        held->runAll();
        test::awaitCondition([&] { return sheets.activeSession() != nullptr; }, "the session");
        EXPECT_FALSE(sheets.opening());
        EXPECT_EQ(sheets.activeKind(), QString::fromUtf8(c.kind));
        EXPECT_EQ(sheets.activeSession()->property("label").toString(), QString::fromUtf8(kLabel));
        EXPECT_FALSE(sheets.alertShown());
    }
}

// Given up (Cancel) or overtaken by a newer opening: what the older opening
// read is dropped; a read that fails is the alert.
TEST_F(JobListSheetsTest, OnlyTheNewestOpeningIsShown) {
    const std::vector<Case> all = cases();
    auto held = std::make_shared<test::HeldTasks>();
    JobListSheets sheets(nullptr);
    for (const Case& c : all) {
        sheets.setFactory(c.sheet, c.factory(held));
    }

    sheets.open(Sheet::schedule, kLabel);
    sheets.cancelOpening();
    EXPECT_FALSE(sheets.opening());
    held->runAll();
    test::processEventsFor(std::chrono::milliseconds(100));
    EXPECT_EQ(sheets.activeSession(), nullptr) << "cancelled";
    EXPECT_FALSE(sheets.alertShown());

    sheets.open(Sheet::schedule, kLabel);
    sheets.open(Sheet::log, kLabel);
    ASSERT_EQ(held->size(), 2u);
    held->run(1);
    test::awaitCondition([&] { return sheets.activeSession() != nullptr; }, "the log");
    held->runAll();
    test::processEventsFor(std::chrono::milliseconds(100));
    EXPECT_EQ(sheets.activeKind(), QStringLiteral("log")) << "the older opening is dropped";
    sheets.close(sheets.activeSession(), false);

    sheets.open(Sheet::script, "com.example.gone");
    held->runAll();
    test::awaitCondition([&] { return sheets.alertShown(); }, "the alert");
    EXPECT_FALSE(sheets.opening());
    EXPECT_EQ(sheets.activeSession(), nullptr);
    EXPECT_EQ(sheets.alertTitle(), QStringLiteral("Cannot open the script"));
    EXPECT_EQ(sheets.alertMessage(), QStringLiteral("com.example.gone: no job file for com.example.gone"));
}

// A job file on a mount that stopped answering, and the owner opening its
// sheet again and again: one read is out for that sheet and label, and each
// opening waits for it at most openTimeoutSeconds, then says the file does
// not answer. Once it answers, the next opening shows the sheet.
TEST_F(JobListSheetsTest, OpeningAgainWaitsForTheReadOutAndSaysWhenItDoesNotAnswer) {
    auto held = std::make_shared<test::HeldTasks>();
    auto sleep = std::make_shared<test::TimerSleep>();
    JobListSheets sheets(nullptr);
    sheets.setSleep(sleep);
    for (const Case& c : cases()) {
        sheets.setFactory(c.sheet, c.factory(held));
    }
    for (int i = 0; i < 50; ++i) {
        sheets.open(Sheet::log, kLabel);
    }
    EXPECT_EQ(held->size(), 1u) << "one read out for the sheet, however often it is opened";
    EXPECT_EQ(sleep->requested.back(), JobListSheets::openTimeoutSeconds);
    sheets.open(Sheet::schedule, kLabel);
    EXPECT_EQ(held->size(), 2u) << "another sheet reads for itself";
    sheets.cancelOpening();

    sheets.open(Sheet::log, kLabel);
    sleep->expireAll();
    test::awaitCondition([&] { return sheets.alertShown(); }, "the alert");
    EXPECT_FALSE(sheets.opening());
    EXPECT_EQ(sheets.alertTitle(), QStringLiteral("Cannot open the log"));
    EXPECT_EQ(
        sheets.alertMessage().toStdString(),
        std::string(kLabel) +
            ": its job file does not answer (no reply within 10 s: the disk or network mount that holds it "
            "may be down); nothing was opened");
    sheets.dismissAlert();

    // Opened again while the read still hangs: no new read; once it
    // answers, the sheet shows.
    sheets.open(Sheet::log, kLabel);
    EXPECT_EQ(held->size(), 2u);
    held->run(0);
    test::awaitCondition([&] { return sheets.activeSession() != nullptr; }, "the log");
    EXPECT_EQ(sheets.activeKind(), QStringLiteral("log"));
    EXPECT_FALSE(sheets.alertShown());
    held->runAll();
}

}  // namespace
}  // namespace marnow::ui
