#include "MarnowUI/model/RunsView.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <tuple>

#include "MarnowPlatform/time/ZoneinfoTimeZone.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/SupportFixture.hpp"

namespace marnow::ui {
namespace {

using test::SupportFixture;

RunRecord ended(const std::string& label, double start, double end,
                RecordedExit::Kind kind = RecordedExit::Kind::status, std::optional<std::int32_t> code = 0) {
    return RunRecord(label, "schedule", Date(start), 100, 0, false, RecordedExit(kind, code, Date(end)));
}

RunRecord withExit(std::optional<RecordedExit> exit) {
    return RunRecord("j", "schedule", Date(1000), std::nullopt, 0, false, std::move(exit));
}

class RunsViewTest : public ::testing::Test {
  protected:
    marnow::test::TempDir dir{"ui-runs"};
    SupportFixture fixture{dir.path()};
};

TEST_F(RunsViewTest, NoRecordsNoRowsNoNote) {
    const RunsView view = RunsView::load("j", fixture.supportDir(), TimeZone::utc());
    EXPECT_TRUE(view.lines.empty());
    EXPECT_FALSE(view.note);
}

TEST_F(RunsViewTest, NewestFirstAtMost200WithWhatWasLeftOut) {
    for (int i = 0; i < 250; ++i) {
        fixture.appendRun(ended("j", 1'700'000'000 + i * 60, 1'700'000'000 + i * 60 + 2));
        fixture.appendRun(ended("other", 1'700'000'000 + i * 60, 1'700'000'000 + i * 60 + 2));
    }
    RunsView view = RunsView::load("j", fixture.supportDir(), TimeZone::utc());
    ASSERT_EQ(view.lines.size(), 200u);
    EXPECT_EQ(view.lines[0].id, 0);
    EXPECT_EQ(view.lines[0].started, "2023-11-15 02:22:20");  // the 250th run
    EXPECT_EQ(view.lines[199].id, 199);
    EXPECT_EQ(view.note, "50 older runs not shown");

    // Unreadable and empty lines.
    const std::string runs = fixture.supportDir() + "/runs.jsonl";
    std::string bytes = SupportFixture::readFile(runs);
    bytes += "not json\n\n{\"label\":\"j\"}\n\n{broken\n";
    SupportFixture::writeFile(runs, bytes);
    view = RunsView::load("j", fixture.supportDir(), TimeZone::utc());
    EXPECT_EQ(view.note, "50 older runs not shown; 3 unreadable lines in runs.jsonl skipped");
}

TEST_F(RunsViewTest, UnreadableLinesAloneAndEqualStartsInFileOrder) {
    SupportFixture::writeFile(fixture.supportDir() + "/runs.jsonl", "x\ny\n\nz\n");
    for (int i = 0; i < 10; ++i) {
        RunRecord record = ended("j", 5000, 5001);
        record.trigger = "t" + std::to_string(i);
        fixture.appendRun(record);
    }
    const RunsView view = RunsView::load("j", fixture.supportDir(), TimeZone::utc());
    ASSERT_EQ(view.lines.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(view.lines[i].trigger, "t" + std::to_string(i));
    }
    EXPECT_EQ(view.note, "3 unreadable lines in runs.jsonl skipped");
}

TEST_F(RunsViewTest, RowTextsInTheViewersZone) {
    const std::optional<TimeZone> berlin = ZoneinfoTimeZone::named("Europe/Berlin");
    ASSERT_TRUE(berlin);
    RunRecord run = ended("j", 1740819907.4, 1740819911.7, RecordedExit::Kind::signal, 15);
    run.trigger = "a very long trigger\nthat goes on and on and on";
    fixture.appendRun(run);
    fixture.appendRun(RunRecord("j", "manual", Date(1740819000), 7, 0, false));
    const RunsView view = RunsView::load("j", fixture.supportDir(), *berlin);
    ASSERT_EQ(view.lines.size(), 2u);
    EXPECT_EQ(view.lines[0], (RunLine{0, "2025-03-01 10:05:07", "2025-03-01 10:05:11", "signal 15", "4.3s",
                                      "a very long trigger\\nthat goes on and o\u2026", ""}));
    EXPECT_EQ(view.lines[1],
              (RunLine{1, "2025-03-01 09:50:00", "\u2014", "no exit recorded", "\u2014", "manual", ""}));
}

// A start the daemon skipped never ran: no end, no duration, and why on a
// line of its own, as the daemon records it (an exit at the start's time).
TEST_F(RunsViewTest, ASkippedStartHasNoEndAndSaysWhy) {
    fixture.appendRunLine(
        R"({"exit":{"at":1740819307,"exitKind":"unknown"},"label":"j","queuedMs":0,)"
        R"("skipReason":"not approved in the helper: approve it in Settings \u2192 Root jobs",)"
        R"("skippedOverlap":false,"startedAt":1740819307,"trigger":"schedule"})");
    RunRecord overlap = ended("j", 1740819000, 1740819000);
    overlap.skippedOverlap = true;
    fixture.appendRun(overlap);
    const RunsView view = RunsView::load("j", fixture.supportDir(), TimeZone::utc());
    ASSERT_EQ(view.lines.size(), 2u);
    EXPECT_EQ(view.lines[0],
              (RunLine{0, "2025-03-01 08:55:07", "\u2014", "skipped", "\u2014", "schedule",
                       "not approved in the helper: approve it in Settings \u2192 Root jobs"}));
    EXPECT_EQ(view.lines[1], (RunLine{1, "2025-03-01 08:50:00", "\u2014", "skipped", "\u2014", "schedule",
                                      "the previous run was still running"}));
}

TEST_F(RunsViewTest, AFileThatCannotBeReadIsTheNote) {
    ASSERT_EQ(::mkdir((fixture.supportDir() + "/runs.jsonl").c_str(), 0700), 0);
    const RunsView view = RunsView::load("j", fixture.supportDir(), TimeZone::utc());
    EXPECT_TRUE(view.lines.empty());
    ASSERT_TRUE(view.note);
    EXPECT_TRUE(view.note->starts_with("runs.jsonl cannot be read: ")) << *view.note;
}

TEST(RunsViewTextTest, Durations) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0.0s"},      {4.3, "4.3s"},       {9.94, "9.9s"},   {9.96, "10.0s"},     {10.4, "10s"},
        {59.4, "59s"},    {59.5, "1m 00s"},    {61, "1m 01s"},   {3599.4, "59m 59s"}, {3599.5, "1h 00m"},
        {3725, "1h 02m"}, {100000, "27h 46m"}, {-0.1, "\u2014"}, {1e300, "\u2014"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(RunsView::durationText(
                      withExit(RecordedExit(RecordedExit::Kind::status, 0, Date(1000 + seconds)))),
                  text)
            << seconds;
    }
    EXPECT_EQ(RunsView::durationText(withExit(std::nullopt)), "\u2014");
    EXPECT_EQ(
        RunsView::durationText(withExit(RecordedExit(RecordedExit::Kind::status, 0, Date(std::nan(""))))),
        "\u2014");
}

TEST(RunsViewTextTest, Exits) {
    RunRecord overlap = withExit(RecordedExit(RecordedExit::Kind::status, 0, Date(1001)));
    overlap.skippedOverlap = true;
    RunRecord skipped = withExit(std::nullopt);
    skipped.skipReason = "network\nnot ready";
    RunRecord longReason = withExit(std::nullopt);
    longReason.skipReason = "not approved in the helper: approve it in Settings \u2192 Root jobs";
    // A skip's reason is its own line: the exit cell holds "skipped" whole,
    // and the reason is not cut at the cell's width.
    const std::vector<std::tuple<RunRecord, std::string, std::string>> skips = {
        {overlap, "skipped", "the previous run was still running"},
        {skipped, "skipped", "network\\nnot ready"},
        {longReason, "skipped", "not approved in the helper: approve it in Settings \u2192 Root jobs"},
        {withExit(std::nullopt), "no exit recorded", ""},
        {withExit(RecordedExit(RecordedExit::Kind::signal, 9, Date(1))), "signal 9", ""},
    };
    for (const auto& [record, exit, reason] : skips) {
        EXPECT_EQ(RunsView::exitText(record), exit) << reason;
        EXPECT_EQ(RunsView::skipText(record), reason) << reason;
    }
    const std::vector<std::pair<RunRecord, std::string>> cases = {
        {withExit(std::nullopt), "no exit recorded"},
        {withExit(RecordedExit(RecordedExit::Kind::status, std::nullopt, Date(1))), "unknown"},
        {withExit(RecordedExit(RecordedExit::Kind::replaced, std::nullopt, Date(1))), "replaced"},
        {withExit(RecordedExit(RecordedExit::Kind::unknown, std::nullopt, Date(1))), "unknown"},
        {withExit(RecordedExit(RecordedExit::Kind::status, 0, Date(1))), "exit 0"},
        {withExit(RecordedExit(RecordedExit::Kind::status, -2, Date(1))), "exit -2"},
        {withExit(RecordedExit(RecordedExit::Kind::signal, 9, Date(1))), "signal 9"},
        {withExit(RecordedExit(RecordedExit::Kind::replaced, 15, Date(1))), "replaced"},
        {withExit(RecordedExit(static_cast<RecordedExit::Kind>(99), 3, Date(1))), "unknown"},
    };
    for (const auto& [record, text] : cases) {
        EXPECT_EQ(RunsView::exitText(record), text);
    }
}

}  // namespace
}  // namespace marnow::ui
