#include "core/daemon/JobRow.hpp"

#include <gtest/gtest.h>

#include "core/json/JSON.hpp"

namespace marnow {
namespace {

TEST(JobRowTest, ListRowHasExactlyItsTwentyOneKeysWithNullsForAbsentValues) {
    JobRowView view;
    view.label = "com.a";
    view.enabled = true;
    view.runnable = true;
    view.phase = "running";
    view.pid = 42;
    view.lastStart = Date(1700000000.9);
    view.lastExit = JobRowExit{"signal", std::nullopt, Date(1699999999.5)};
    EXPECT_EQ(json::canonical(listRow(view)),
              R"({"deferKind":null,"deferReason":null,"deferred":false,"enabled":true,"gate":null,)"
              R"("invalid":false,"keepNative":null,"label":"com.a",)"
              R"("lastExit":{"at":1699999999,"code":null,"kind":"signal"},"lastSkip":null,"lastSkipCount":0,)"
              R"("lastStart":1700000000,"nextDue":null,"phase":"running","pid":42,"runnable":true,)"
              R"("runsAsRoot":false,"scheduleAnchor":null,"skipCount":0,"startsAt":null,)"
              R"("waitsForApproval":false})");
}

// list names why a start waits, as status does: the rows carry the deferral,
// the real start of a throttled job and a file that waits for approval.
TEST(JobRowTest, ListRowSaysWhatAStartWaitsFor) {
    JobRowView view;
    view.label = "com.a";
    view.phase = "backoff";
    view.startsAt = Date(1700000008.7);
    view.waitsForApproval = true;
    view.deferred = true;
    view.deferKind = "network";
    view.deferReason = "waiting for the network at daemon start, at most 4m more";
    const auto row = listRow(view);
    EXPECT_EQ(row.find("startsAt")->asInt(), 1700000008);
    EXPECT_TRUE(row.find("waitsForApproval")->asBool());
    EXPECT_TRUE(row.find("deferred")->asBool());
    EXPECT_EQ(row.find("deferKind")->asString(), "network");
    EXPECT_EQ(row.find("deferReason")->asString(), *view.deferReason);
    EXPECT_EQ(statusResult(view).find("startsAt")->asInt(), 1700000008);
}

// list also says why a job did not start (a root job the helper refused, a
// missing required path) and that the helper runs it.
TEST(JobRowTest, ListRowCarriesTheLastSkippedStart) {
    JobRowView view;
    view.label = "com.root";
    view.lastSkip = "not approved in the helper: approve it in Settings \u2192 Root jobs";
    view.skipCount = 3;
    view.lastSkipCount = 2;
    view.runsAsRoot = true;
    for (const JSONValue& row : {listRow(view), statusResult(view)}) {
        EXPECT_EQ(row.find("lastSkip")->asString(), *view.lastSkip);
        EXPECT_EQ(row.find("skipCount")->asInt(), 3);
        EXPECT_EQ(row.find("lastSkipCount")->asInt(), 2);
        EXPECT_TRUE(row.find("runsAsRoot")->asBool());
    }
    // A count left over from a skip that was cleared says nothing.
    view.lastSkip.reset();
    EXPECT_EQ(listRow(view).find("lastSkipCount")->asInt(), 0);
}

TEST(JobRowTest, ScheduleAnchorShowsOnlyForARunnableJobWithASchedule) {
    JobRowView view;
    view.scheduleAnchor = Date(100);
    struct Case {
        bool runnable;
        bool hasSchedule;
        bool shown;
    };
    for (const auto& c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
        view.runnable = c.runnable;
        view.hasSchedule = c.hasSchedule;
        const auto row = listRow(view);
        EXPECT_EQ(row.find("scheduleAnchor")->isNull(), !c.shown);
    }
}

TEST(JobRowTest, StatusAddsThirteenKeysToTheRow) {
    JobRowView view;
    view.label = "com.a";
    view.invalidReasons = {"r1", "r2"};
    view.keepAlive = "always";
    view.startedAt = Date(5.7);
    const auto status = statusResult(view);
    EXPECT_EQ(status.asObject().size(), 34u);
    EXPECT_FALSE(status.find("keepAliveConditions")->asBool());
    EXPECT_FALSE(status.find("runsAsRoot")->asBool());
    EXPECT_TRUE(status.find("deferKind")->isNull());
    EXPECT_TRUE(status.find("deferReason")->isNull());
    EXPECT_EQ(status.find("program")->asString(), "");
    EXPECT_TRUE(status.find("invalid")->asBool());
    EXPECT_EQ(json::canonical(*status.find("invalidReasons")), R"(["r1","r2"])");
    EXPECT_EQ(status.find("startedAt")->asInt(), 5);
    EXPECT_TRUE(status.find("stdout")->isNull());
    EXPECT_EQ(status.find("keepAlive")->asString(), "always");
}

}  // namespace
}  // namespace marnow
