#include "MarnowPlatform/linux/Inotify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "MarnowPlatform/log/LogSink.hpp"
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
