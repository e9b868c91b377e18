// The jobs-folder watcher: a file approved and written while the daemon
// runs becomes a job without any request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/platform/daemon/DaemonHarness.hpp"

namespace marnow {
namespace {

TEST(DaemonJobsWatcherTest, NewApprovedFileIsLoadedAndAnEditIsSeenWithoutARequest) {
    test::DaemonHarness h;
    h.deps().makeFolderWatcher = systemFolderWatchFactory();
    h.start();
    // The watcher's latency and debounce count on the daemon's virtual
    // clock: each round lets real inotify events arrive, then moves the time.
    const auto waitFor = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            h.settle();
            h.advance(0.1);
        }
        return done();
    };
    h.writeJob("com.t.w", R"("enabled":true,"triggers":{"atStart":true})");
    ASSERT_TRUE(waitFor([&] { return h.daemon().jobs().contains("com.t.w"); }));
    EXPECT_TRUE(waitFor([&] { return h.launcher().launches() == 1; }));

    h.writeJobBytes("com.t.w", test::DaemonHarness::jobBytes("com.t.w", R"("enabled":true,"notes":"edited")"),
                    false);
    EXPECT_TRUE(waitFor([&] { return !h.daemon().jobs().at("com.t.w").invalidReasons.empty(); }));
    h.stop();
}

TEST(DaemonJobsWatcherTest, AMissingLaunchdFolderIsNoErrorAndAFailingWatchOfOneThatExistsIs) {
    test::DaemonHarness h;
    const std::string missing = h.supportDir() + "/no-LaunchAgents";
    const std::string present = h.supportDir() + "/LaunchDaemons";
    ASSERT_EQ(::mkdir(present.c_str(), 0700), 0);
    h.config().agentsDir = missing;
    h.config().daemonsDir = present;
    const auto folderWatch = systemFolderWatchFactory();
    h.deps().makeFolderWatcher = [&](const WatchExecutor& executor, const std::string& folder,
                                     const std::string& extension, double debounce, double latency,
                                     double poll) {
        if (folder == present) {
            throw std::runtime_error("no inotify here");
        }
        return folderWatch(executor, folder, extension, debounce, latency, poll);
    };
    h.start();
    EXPECT_FALSE(h.log().contains("watcher.plists.unavailable dir=" + missing));
    EXPECT_TRUE(h.log().contains("watcher.plists.unavailable dir=" + present));
    h.stop();
}

}  // namespace
}  // namespace marnow
