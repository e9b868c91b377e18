// The system clock: where its zone comes from (TZ in its forms, the
// /etc/localtime link, a copied file with /etc/timezone) and that a change
// of any of them is noticed at the next read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "MarnowPlatform/time/SystemClock.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

struct Fixture {
    test::TempDir dir{"marnow-clock"};
    std::optional<std::string> tz;
    SystemClock clock{
        SystemClock::Sources{dir.file("localtime"), dir.file("timezone"), [this] { return tz; }}};
};

TEST(SystemClockTest, ZoneFromTheTZVariable) {
    struct Case {
        const char* value;
        const char* identifier;
    };
    const std::vector<Case> cases = {
        {"Europe/Berlin", "Europe/Berlin"},
        {":Asia/Tokyo", "Asia/Tokyo"},
        {"/usr/share/zoneinfo/Australia/Lord_Howe", "Australia/Lord_Howe"},
        {"EST5EDT,M3.2.0,M11.1.0", "EST5EDT,M3.2.0,M11.1.0"},
        {"", "UTC"},
        {"Not/AZone", "UTC"},
        {"/etc/passwd", "UTC"},
    };
    Fixture f;
    for (const Case& c : cases) {
        f.tz = c.value;
        EXPECT_EQ(f.clock.timeZone().identifier(), c.identifier) << c.value;
    }
}

TEST(SystemClockTest, NoticesChangesOfTheLocaltimeLink) {
    Fixture f;
    EXPECT_EQ(f.clock.timeZone().identifier(), "UTC");  // nothing there
    const std::string link = f.dir.file("localtime");
    ASSERT_EQ(symlink("/usr/share/zoneinfo/Europe/Berlin", link.c_str()), 0);
    EXPECT_EQ(f.clock.timeZone().identifier(), "Europe/Berlin");
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink("../../usr/share/zoneinfo/America/New_York", link.c_str()), 0);
    EXPECT_EQ(f.clock.timeZone().identifier(), "America/New_York");
    // TZ wins over the link while it is set.
    f.tz = "Asia/Tokyo";
    EXPECT_EQ(f.clock.timeZone().identifier(), "Asia/Tokyo");
    f.tz.reset();
    EXPECT_EQ(f.clock.timeZone().identifier(), "America/New_York");
    // A copied zone file is named by /etc/timezone.
    ASSERT_EQ(unlink(link.c_str()), 0);
    std::filesystem::copy_file("/usr/share/zoneinfo/Australia/Lord_Howe", link);
    test::writeFile(f.dir.file("timezone"), "Australia/Lord_Howe\n");
    EXPECT_EQ(f.clock.timeZone().identifier(), "Australia/Lord_Howe");
}

TEST(SystemClockTest, NowIsTheWallClock) {
    SystemClock clock;
    const double before = static_cast<double>(std::time(nullptr));
    const double now = clock.now().secondsSince1970();
    EXPECT_GE(now, before);
    EXPECT_LT(now, before + 5);
}

}  // namespace
}  // namespace marnow
