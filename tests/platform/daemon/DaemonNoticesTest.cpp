#include "MarnowPlatform/daemon/DaemonNotices.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "MarnowPlatform/log/LogSink.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

AbsorbedNotice notice(std::string label, std::int64_t at) {
    return AbsorbedNotice{std::move(label), "unapproved", at, "/p", false, false, std::nullopt, std::nullopt};
}

TEST(DaemonNoticesTest, AppendPersistsCapsOldestFirstAndReadsBack) {
    test::TempDir dir;
    DaemonNotices notices(dir.path(), 3, makeModuleLogger("daemon"));
    EXPECT_TRUE(notices.read().empty());  // no file yet
    for (int i = 1; i <= 5; ++i) {
        notices.append(notice("l" + std::to_string(i), i));
    }
    ASSERT_EQ(notices.list().size(), 3u);
    EXPECT_EQ(notices.list().front().label, "l3");
    EXPECT_EQ(notices.list().back().label, "l5");

    DaemonNotices again(dir.path(), 3, makeModuleLogger("daemon"));
    again.load();
    EXPECT_EQ(again.list(), notices.list());
    struct stat st {};
    ASSERT_EQ(::stat(notices.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(DaemonNoticesTest, LoadDoesNotCutALongerFileButTheNextAppendDoes) {
    test::TempDir dir;
    std::vector<AbsorbedNotice> many;
    for (int i = 0; i < 6; ++i) {
        many.push_back(notice("m" + std::to_string(i), i));
    }
    test::writeFile(dir.file("absorbed.json"), AbsorbedNoticeFile::encode(many));
    DaemonNotices notices(dir.path(), 2, makeModuleLogger("daemon"));
    notices.load();
    EXPECT_EQ(notices.list().size(), 6u);
    notices.append(notice("new", 9));
    ASSERT_EQ(notices.list().size(), 2u);
    EXPECT_EQ(notices.list()[0].label, "m5");
    EXPECT_EQ(notices.list()[1].label, "new");
}

TEST(DaemonNoticesTest, FailedWriteIsLoggedAndTheNoticeKeptForTheNextAppend) {
    test::TempDir dir;
    const auto sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped(sink);
    DaemonNotices notices(dir.file("gone"), 10, makeModuleLogger("daemon"));
    notices.append(notice("a", 1));
    EXPECT_EQ(notices.list().size(), 1u);
    EXPECT_TRUE(sink->contains("absorbed.write.failed"));
}

}  // namespace
}  // namespace marnow
