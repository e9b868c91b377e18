#include "MarnowUI/sessions/PathWatch.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cstdio>
#include <filesystem>

#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

// Held tasks that count what a waiter that gave up tells their runner.
class CountingHeldTasks final : public TaskRunner {
  public:
    void start(std::function<void()> job) override { held.start(std::move(job)); }
    void release() override { ++released; }
    void reclaim() override { ++reclaimed; }
    test::HeldTasks held;
    int released = 0;
    int reclaimed = 0;
};

class PathWatchTest : public ::testing::Test {
  protected:
    PathWatchTest() {
        std::filesystem::create_directory(folder);
        marnow::test::writeFile(file, "one\n");
    }

    marnow::test::TempDir dir{"ui-pathwatch"};
    std::string folder = dir.file("folder");
    std::string file = dir.file("folder/a.sh");
};

TEST_F(PathWatchTest, TheSetUpRunsOnItsRunnerAndChangesArriveOnceItIsApplied) {
    auto tasks = std::make_shared<CountingHeldTasks>();
    PathWatch watch(tasks);
    QSignalSpy changed(&watch, &PathWatch::changed);
    QSignalSpy applied(&watch, &PathWatch::watchesApplied);
    watch.watch({file, folder, dir.file("missing")});
    EXPECT_TRUE(watch.watched().empty()) << "nothing is looked up on the GUI thread";
    EXPECT_TRUE(watch.settingUp());
    ASSERT_EQ(tasks->held.size(), 1u);
    marnow::test::writeFile(file, "two\n");
    test::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(changed.count(), 0);

    tasks->held.runAll();
    test::awaitCondition([&] { return applied.count() == 1; }, "the set-up applied");
    EXPECT_EQ(watch.watched(), (std::vector<std::string>{folder, file}))
        << "a path that is not there is left out";
    EXPECT_FALSE(watch.settingUp());
    marnow::test::writeFile(file, "three\n");
    test::awaitCondition([&] { return changed.count() > 0; }, "the change");
}

TEST_F(PathWatchTest, OneSetUpIsOutAtATimeAndTheNewestPathsFollowIt) {
    auto tasks = std::make_shared<CountingHeldTasks>();
    PathWatch watch(tasks);
    QSignalSpy applied(&watch, &PathWatch::watchesApplied);
    watch.watch({file});
    watch.watch({dir.file("missing")});
    watch.watch({folder});
    ASSERT_EQ(tasks->held.size(), 1u);
    tasks->held.runAll();
    test::awaitCondition([&] { return applied.count() == 1; }, "the first set-up");
    EXPECT_EQ(watch.watched(), std::vector<std::string>{file});
    ASSERT_EQ(tasks->held.size(), 1u) << "then one with the newest paths";
    tasks->held.runAll();
    test::awaitCondition([&] { return applied.count() == 2; }, "the second set-up");
    EXPECT_EQ(watch.watched(), std::vector<std::string>{folder});
}

// A set-up that hangs on a path: once its wait ends it no longer counts
// against its runner, and the next set-up waits for it.
TEST_F(PathWatchTest, ASetUpThatHangsHoldsNoPlaceAndTheNextWaitsForIt) {
    auto tasks = std::make_shared<CountingHeldTasks>();
    auto sleep = std::make_shared<test::TimerSleep>();
    PathWatch watch(tasks, sleep);
    QSignalSpy applied(&watch, &PathWatch::watchesApplied);
    watch.watch({file});
    EXPECT_EQ(sleep->requested, std::vector<double>{PathWatch::setUpTimeoutSeconds});
    sleep->expireAll();
    test::awaitCondition([&] { return tasks->released == 1; }, "the set-up outlasted");
    watch.watch({folder});
    EXPECT_EQ(tasks->held.size(), 1u) << "no second set-up while the first hangs";
    tasks->held.run(0);
    EXPECT_EQ(tasks->reclaimed, 1);
    test::awaitCondition([&] { return applied.count() == 1; }, "the late set-up applied");
    ASSERT_EQ(tasks->held.size(), 1u);
    tasks->held.runAll();
    test::awaitCondition([&] { return applied.count() == 2; }, "the next set-up");
    EXPECT_EQ(watch.watched(), std::vector<std::string>{folder});
}

// An editor that saves by renaming a new file over the old one: the folder
// sees it, and the next set-up watches the new file.
TEST_F(PathWatchTest, AFileRenamedOverIsWatchedAgain) {
    PathWatch watch;
    QSignalSpy changed(&watch, &PathWatch::changed);
    QSignalSpy applied(&watch, &PathWatch::watchesApplied);
    watch.watch({file, folder});
    test::awaitCondition([&] { return applied.count() == 1; }, "the set-up");
    marnow::test::writeFile(dir.file("folder/new"), "renamed over\n");
    ASSERT_EQ(std::rename(dir.file("folder/new").c_str(), file.c_str()), 0);
    test::awaitCondition([&] { return changed.count() > 0; }, "the rename");
    watch.watch({file, folder});
    test::awaitCondition([&] { return applied.count() == 2; }, "the set-up again");
    EXPECT_EQ(watch.watched(), (std::vector<std::string>{folder, file}));
    const int before = changed.count();
    std::FILE* out = std::fopen(file.c_str(), "a");
    ASSERT_NE(out, nullptr);
    std::fputs("appended\n", out);
    std::fclose(out);
    test::awaitCondition([&] { return changed.count() > before; }, "a write to the new file");
}

TEST_F(PathWatchTest, ASetUpAnsweredAfterTheWatchIsGoneChangesNothing) {
    auto tasks = std::make_shared<CountingHeldTasks>();
    auto watch = std::make_unique<PathWatch>(tasks);
    watch->watch({file});
    watch.reset();
    tasks->held.runAll();
    test::processEventsFor(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace marnow::ui
