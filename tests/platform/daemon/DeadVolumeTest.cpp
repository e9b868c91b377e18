// The stand-in for a volume that stopped answering: what the daemon's seams
// do with it once the test's volume is gone while the daemon still runs (a
// look of the daemon's still on its way when a test ends).
#include "tests/platform/daemon/DeadVolume.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

namespace marnow {
namespace {

TEST(DeadVolume, ACallThatComesAfterTheVolumeIsGoneFailsAtOnce) {
    test::DaemonHarness h;
    VolumeStat statPath;
    decltype(h.deps().readLog) readLog;
    {
        // On the heap, so that what it leaves behind is gone for good.
        auto dead = std::make_unique<test::DeadVolume>(h, h.config().home + "/nas");
        statPath = h.deps().statPath;
        readLog = h.deps().readLog;
    }
    struct stat info {};
    EXPECT_EQ(statPath(h.config().home + "/nas/tool", info), ENOTCONN);
    EXPECT_EQ(statPath(h.config().home, info), 0) << "a path elsewhere is answered";
    const LogTailRead read = readLog(h.config().home + "/nas/job.log", 10);
    ASSERT_TRUE(read.problem.has_value());
    EXPECT_EQ(read.problem->error, ENOTCONN);
    EXPECT_EQ(h.blockedReads(), 0) << "nothing waits, nothing is parked";
}

}  // namespace
}  // namespace marnow
