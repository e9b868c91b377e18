#include "MarnowPlatform/linux/Inotify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "MarnowPlatform/log/LogSink.hpp"
#include "tests/platform/watch/HeldVolume.hpp"
#include "tests/platform/watch/TestExecutor.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using namespace std::chrono_literals;

bool contains(const Batch& batch, const std::string& path) {
    return std::find(batch.begin(), batch.end(), path) != batch.end();
}

// Reads batches until one names `path`; false after 5 s without it.
bool awaitPath(BatchStream& stream, const std::string& path) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        std::optional<Batch> batch;
        if (stream.nextFor(100ms, batch) == BatchStream::Wait::value && contains(*batch, path)) {
            return true;
        }
    }
    return false;
}

// Reads batches until none comes for 50 ms.
void drain(BatchStream& stream) {
    std::optional<Batch> batch;
    while (stream.nextFor(50ms, batch) == BatchStream::Wait::value) {
    }
}

TEST(InotifyBatches, NameChangedEntriesAndTheFolderItself) {
    test::TempDir dir;
    test::TestExecutor executor;
    auto stream = inotifyBatches(executor.executor(), {dir.path()}, 0.0);
    ASSERT_NE(stream, nullptr);
    test::writeFile(dir.file("a.json"), "{}", 0600);
    EXPECT_TRUE(awaitPath(*stream, dir.file("a.json")));
    ASSERT_EQ(::chmod(dir.path().c_str(), 0750), 0);
    EXPECT_TRUE(awaitPath(*stream, dir.path()));
    ASSERT_EQ(::rename(dir.file("a.json").c_str(), dir.file("b.json").c_str()), 0);
    EXPECT_TRUE(awaitPath(*stream, dir.file("b.json")));
}

TEST(InotifyBatches, CoalesceChangesWithinTheLatency) {
    test::TempDir dir;
    test::TestExecutor executor;
    auto stream = inotifyBatches(executor.executor(), {dir.path()}, 0.2);
    ASSERT_NE(stream, nullptr);
    for (const char* name : {"a.json", "b.json", "c.json"}) {
        test::writeFile(dir.file(name), "{}", 0600);
    }
    std::optional<Batch> batch;
    ASSERT_EQ(stream->nextFor(5s, batch), BatchStream::Wait::value);
    // Each path once, however many events it had (create, write, close, attrib).
    EXPECT_EQ(*batch, (Batch{dir.file("a.json"), dir.file("b.json"), dir.file("c.json")}));
}

TEST(InotifyBatches, FollowTheFolderPathAcrossRemovalAndCreation) {
    test::TempDir dir;
    const std::string folder = dir.file("jobs");
    InotifyBatchOptions options;
    options.rewatchInterval = 0.01;
    test::TestExecutor executor;
    auto stream = inotifyBatches(executor.executor(), {folder}, 0.0, options);
    ASSERT_NE(stream, nullptr) << "a folder that does not exist yet is watched once it does";

    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    EXPECT_TRUE(awaitPath(*stream, folder));
    test::writeFile(folder + "/a.json", "{}", 0600);
    EXPECT_TRUE(awaitPath(*stream, folder + "/a.json"));

    test::removeTree(folder);
    EXPECT_TRUE(awaitPath(*stream, folder));
    drain(*stream);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    EXPECT_TRUE(awaitPath(*stream, folder));
    test::writeFile(folder + "/b.json", "{}", 0600);
    EXPECT_TRUE(awaitPath(*stream, folder + "/b.json")) << "the new folder is watched, not the removed one";

    // A folder moved away is not followed to its new place.
    ASSERT_EQ(::rename(folder.c_str(), dir.file("moved").c_str()), 0);
    EXPECT_TRUE(awaitPath(*stream, folder));
    test::writeFile(dir.file("moved/c.json"), "{}", 0600);
    std::optional<Batch> batch;
    while (stream->nextFor(50ms, batch) == BatchStream::Wait::value) {
        EXPECT_FALSE(contains(*batch, dir.file("moved/c.json")));
        EXPECT_FALSE(contains(*batch, folder + "/c.json"));
    }
}

// Volume calls of the test's own on `executor`, as the daemon hands its own
// to its watchers.
std::shared_ptr<VolumeCalls> volumesFor(test::TestExecutor& executor,
                                        const std::shared_ptr<DaemonClock>& clock) {
    VolumeCalls::Options options;
    options.width = 2;
    options.timeout = 5;
    options.pending = executor.executor().pending;
    return VolumeCalls::make(executor.io(), clock, options);
}

void closeOn(asio::io_context& io, const std::shared_ptr<VolumeCalls>& volumes) {
    std::promise<void> closed;
    asio::post(io, [&] {
        volumes->close();
        closed.set_value();
    });
    closed.get_future().wait();
}

// A folder that went away is watched again through the volume calls: a
// look-up that does not return holds one call, the folder is not looked up
// again (at no cost) while that call is out, and once it returns the folder
// is watched.
TEST(InotifyBatches, WatchAFolderAgainThroughTheVolumeCalls) {
    test::TempDir dir;
    const std::string folder = dir.file("jobs");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    auto clock = std::make_shared<ManualDaemonClock>();
    test::TestExecutor executor(clock);
    test::HeldVolume held({folder}, false);
    InotifyBatchOptions options;
    options.beforeWatch = [&held](const std::string& path) { held.wait(path); };
    WatchExecutor on = executor.executor();
    on.volumes = volumesFor(executor, clock);
    auto stream = inotifyBatches(on, {folder}, 0.0, options);
    ASSERT_NE(stream, nullptr);

    held.hold();
    test::removeTree(folder);
    EXPECT_TRUE(awaitPath(*stream, folder));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(clock->waitForDeadline(1s));
    clock->advance(1s);
    ASSERT_TRUE(held.waitForWaiting(1)) << "the look-up of the re-watch waits";
    for (int second = 0; second < 10; ++second) {
        // Nothing but the held call is on its way when the time moves.
        ASSERT_TRUE(executor.idle(1));
        ASSERT_TRUE(clock->waitForTimers(1));
        clock->advance(1s);
    }
    EXPECT_TRUE(on.volumes->silent(folder));
    EXPECT_EQ(held.calls(folder), 1) << "one look-up while it does not return";

    drain(*stream);  // what the removal said
    held.release();
    EXPECT_TRUE(awaitPath(*stream, folder)) << "watched again";
    test::writeFile(folder + "/a.json", "{}", 0600);
    EXPECT_TRUE(awaitPath(*stream, folder + "/a.json"));
    stream.reset();
    closeOn(executor.io(), on.volumes);
}

// A re-watch whose look-up returns after the stream, the way back of the
// volume calls and the executor are gone touches nothing of them (the
// sanitizers' run would see it).
TEST(InotifyBatches, AReWatchThatReturnsAfterTheExecutorIsGoneTouchesNothingOfIt) {
    test::TempDir dir;
    const std::string folder = dir.file("jobs");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    test::HeldVolume held({folder}, false);
    std::shared_ptr<VolumeCalls> volumes;
    {
        auto clock = std::make_shared<ManualDaemonClock>();
        test::TestExecutor executor(clock);
        InotifyBatchOptions options;
        options.beforeWatch = [&held](const std::string& path) { held.wait(path); };
        WatchExecutor on = executor.executor();
        volumes = volumesFor(executor, clock);
        on.volumes = volumes;
        auto stream = inotifyBatches(on, {folder}, 0.0, options);
        ASSERT_NE(stream, nullptr);
        held.hold();
        test::removeTree(folder);
        EXPECT_TRUE(awaitPath(*stream, folder));
        ASSERT_TRUE(clock->waitForDeadline(1s));
        clock->advance(1s);
        ASSERT_TRUE(held.waitForWaiting(1));
        ASSERT_TRUE(clock->waitForDeadline(6s));
        clock->advance(5s);
        ASSERT_TRUE(test::eventually([&] { return volumes->silent(folder); }));
        stream.reset();
        closeOn(executor.io(), volumes);
    }
    held.release();
    for (int i = 0; i < 10000 && volumes->pool().overdueThreads() > 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(volumes->pool().overdueThreads(), 0u);
}

// A watch whose descriptor can no longer be read names its folder once (what
// it may have missed) and ends, so that its consumer polls instead of
// trusting a watch that sees nothing any more.
TEST(InotifyBatches, AWatchThatCanNoLongerBeReadNamesItsFolderAndEnds) {
    auto sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped(sink);
    test::TempDir dir;
    test::TestExecutor executor;
    const std::set<int> before = test::inotifyDescriptors();
    // Before the first read, the watch's descriptor is replaced by a folder's,
    // whose read fails (EISDIR).
    auto descriptor = std::make_shared<std::atomic<int>>(-1);
    InotifyBatchOptions options;
    options.beforeRead = [descriptor, folder = dir.path()] {
        const int fd = descriptor->exchange(-1);
        if (fd >= 0) {
            const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::dup2(folderFd, fd);
            ::close(folderFd);
        }
    };
    auto stream = inotifyBatches(executor.executor(), {dir.path()}, 0.0, options);
    ASSERT_NE(stream, nullptr);
    std::set<int> made = test::inotifyDescriptors();
    for (const int fd : before) {
        made.erase(fd);
    }
    ASSERT_EQ(made.size(), 1u);
    descriptor->store(*made.begin());
    test::writeFile(dir.file("a.json"), "{}", 0600);
    std::optional<Batch> batch;
    ASSERT_EQ(stream->nextFor(5s, batch), BatchStream::Wait::value);
    EXPECT_EQ(*batch, (Batch{dir.path()}));
    EXPECT_EQ(stream->nextFor(5s, batch), BatchStream::Wait::ended);
    EXPECT_TRUE(sink->contains("inotify.failed"));
}

TEST(InotifyBatches, AreAbsentWhenAFolderCannotBeWatched) {
    auto sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped(sink);
    const std::string tooLong = "/" + std::string(5000, 'x');
    test::TestExecutor executor;
    EXPECT_EQ(inotifyBatches(executor.executor(), {tooLong}, 0.0), nullptr);
    EXPECT_TRUE(sink->contains("inotify.failed"));
}

TEST(InotifyBatches, KeepTheirDescriptorsFromChildren) {
    test::TempDir dir;
    test::TestExecutor executor;
    auto stream = inotifyBatches(executor.executor(), {dir.path()}, 0.0);
    ASSERT_NE(stream, nullptr);
    int found = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (const dirent* entry = ::readdir(fds)) {
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) {
            continue;
        }
        const std::string what = target;
        if (what == "anon_inode:inotify" || what == "anon_inode:[eventfd]") {
            ++found;
            const int fd = std::stoi(entry->d_name);
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << what;
            EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << what;
        }
    }
    ::closedir(fds);
    EXPECT_GE(found, 2);
}

}  // namespace
}  // namespace marnow
