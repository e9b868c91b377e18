#include <gtest/gtest.h>

#include "cli/CtlFormat.hpp"
#include "core/json/JSON.hpp"

namespace marnow {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;  // 2023-11-14 22:13:20 UTC

JSONValue parsed(std::string_view text) {
    auto result = json::parse(text);
    EXPECT_TRUE(result.ok()) << text;
    return result.ok() ? std::move(result).value() : JSONValue();
}

const CtlClock kClock = CtlClock::fixed(kNow, "UTC");

TEST(CtlFormatTest, DurationsAndRelativeTimes) {
    const std::vector<std::pair<std::int64_t, std::string>> durations = {
        {59, "59s"},  {-4, "-4s"},       {60, "1m"},    {3599, "59m"},   {3600, "1h"},   {3660, "1h01m"},
        {7259, "2h"}, {86399, "23h59m"}, {86400, "1d"}, {90061, "1d1h"}, {176399, "2d"},
    };
    for (const auto& [seconds, text] : durations) {
        EXPECT_EQ(CtlFormat::durationText(seconds), text) << seconds;
    }
    const std::vector<std::pair<std::int64_t, std::string>> relatives = {
        {-1, "now"}, {0, "now"}, {1, "now"}, {2, "in 2s"}, {-3600, "1h ago"}, {3661, "in 1h01m"},
    };
    for (const auto& [delta, text] : relatives) {
        EXPECT_EQ(CtlFormat::relative(kNow + delta, kClock), text) << delta;
    }
    // a fraction of the clock's second is dropped
    const CtlClock fractional(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow * 1000 + 900)), kClock.timeZone);
    EXPECT_EQ(CtlFormat::relative(kNow + 2, fractional), "in 2s");
}

TEST(CtlFormatTest, ClockTimeUsesTheClocksZone) {
    EXPECT_EQ(CtlFormat::clockTime(kNow, kClock), "2023-11-14 22:13");
    EXPECT_EQ(CtlFormat::clockTime(kNow, CtlClock::fixed(kNow, "Europe/Berlin")), "2023-11-14 23:13");
    EXPECT_EQ(CtlFormat::clockTime(kNow, CtlClock::fixed(kNow, "Asia/Kolkata")), "2023-11-15 03:43");
}

TEST(CtlFormatTest, TableCountsGraphemesAndPadsOnlyWhereNeeded) {
    // "e" + two combining marks is one column; the PID column is right-aligned;
    // the last column is never padded and no line ends in a blank.
    const std::string combined = "e\u0301\u0302x";
    const std::string text =
        CtlFormat::table({"NAME", "PID", "NOTE"}, {{combined, "7", ""}, {"longer-name", "1234", "n"}},
                         std::vector<CtlFormat::Align>{CtlFormat::Align::left, CtlFormat::Align::right,
                                                       CtlFormat::Align::left});
    EXPECT_EQ(text, "NAME          PID  NOTE\n" + combined +
                        "              7\n"
                        "longer-name  1234  n\n");
    EXPECT_EQ(CtlFormat::table({"A", "B"}, {}), "A  B\n");
}

TEST(CtlFormatTest, HostileTextIsEscapedEverywhere) {
    // control characters, a bidirectional override and an escape sequence in
    // labels, notes, warnings and log lines never reach the terminal raw
    const JSONValue jobs =
        parsed(R"([{"label":"a\u202ebad","enabled":true,"runnable":true,"phase":"run\u001b[2Jning",
                                        "keepNative":"why\u0007"}])");
    const std::string list = CtlFormat::list(jobs.asArray(), kClock);
    EXPECT_EQ(list.find('\x1b'), std::string::npos);
    EXPECT_EQ(list.find('\x07'), std::string::npos);
    EXPECT_EQ(list.find("\u202e"), std::string::npos);
    EXPECT_NE(list.find("a\\u{202e}bad"), std::string::npos) << list;
    EXPECT_NE(list.find("stays under launchd: why\\x07"), std::string::npos) << list;

    const std::string action =
        CtlFormat::action("stop", parsed(R"({"label":"x","action":"stopped\r","warning":"w\u2066"})"));
    EXPECT_EQ(action, "x  stopped\\r\nwarning: w\\u{2066}\n");

    const std::string tail = CtlFormat::tail(
        parsed(R"({"lines":["col1\tcol2","\u001b]0;title\u0007","x\u202ey"],"truncated":true})"));
    EXPECT_EQ(tail, "[earlier output not shown]\ncol1\tcol2\n\\x1b]0;title\\x07\nx\\u{202e}y\n");

    // the escaped width is what counts for the columns
    const std::string table = CtlFormat::table({"A", "B"}, {{"\x01", "x"}, {"abcd", "y"}});
    EXPECT_EQ(table, "A     B\n\\x01  x\nabcd  y\n");
}

TEST(CtlFormatTest, ListTableAndSummary) {
    EXPECT_EQ(CtlFormat::list({}, kClock), "no jobs\n");
    EXPECT_EQ(CtlFormat::list(parsed(R"([1, {"enabled":true}, {"label":7}])").asArray(), kClock),
              "no jobs\n");

    const JSONValue jobs = parsed(R"([
        {"label":"zeta","enabled":true,"runnable":true,"phase":"running","pid":4242,
         "lastExit":{"kind":"status","code":0,"at":1699999940}},
        {"label":"alpha","enabled":true,"runnable":true,"phase":"idle","nextDue":1700000090,
         "lastExit":{"kind":"signal","code":9}},
        {"label":"held","enabled":true,"gate":"checking"},
        {"label":"off","enabled":false,"lastExit":{"kind":"status","code":3}},
        {"label":"broken","enabled":true,"invalid":true},
        {"label":"odd","enabled":true,"gate":"other","lastExit":{"kind":"replaced","code":1}},
        {"label":"bare","enabled":true,"lastExit":{}}
    ])");
    EXPECT_EQ(CtlFormat::list(jobs.asArray(), kClock),
              "LABEL   STATE     PID  NEXT RUN  LAST EXIT  NOTE\n"
              "alpha   idle        -  in 1m     signal 9\n"
              "bare    stopped     -  -         ?\n"
              "broken  invalid     -  -         -          job file is invalid\n"
              "held    held        -  -         -          checking launchd\n"
              "odd     held        -  -         replaced\n"
              "off     off         -  -         exit 3\n"
              "zeta    running  4242  -         ok 1m ago\n"
              "\n"
              "7 jobs: 6 enabled, 1 running\n");
    const JSONValue one = parsed(R"([{"label":"solo","enabled":false}])");
    EXPECT_EQ(CtlFormat::list(one.asArray(), kClock)
                  .substr(CtlFormat::list(one.asArray(), kClock).rfind("\n\n") + 2),
              "1 job: 0 enabled, 0 running\n");
}

// list names why each start waits, in a few words, as status does in full;
// a throttled start shows when it really begins; a changed file that waits
// for approval is a note, and the daemon's count of waiting files ends it.
TEST(CtlFormatTest, ListNotesSayWhatAStartWaitsFor) {
    const JSONValue jobs = parsed(R"([
        {"label":"net","enabled":true,"runnable":true,"phase":"queued","deferred":true,"deferKind":"network",
         "deferReason":"waiting for the network at daemon start, at most 4m30s more; queued 1m, position 1 of 4"},
        {"label":"cap","enabled":true,"runnable":true,"phase":"queued","deferred":true,"deferKind":"cap",
         "deferReason":"cap 2/2 running; queued 3s, position 2 of 4"},
        {"label":"load","enabled":true,"runnable":true,"phase":"queued","deferred":true,"deferKind":"load",
         "deferReason":"load 3.00/cpu >= 2.00/cpu; queued 3s, position 3 of 4"},
        {"label":"queue","enabled":true,"runnable":true,"phase":"queued","deferred":true,
         "deferKind":"behindQueue","deferReason":"behind higher-priority queued jobs; queued 3s, position 4 of 4"},
        {"label":"slot","enabled":true,"runnable":true,"phase":"queued","deferred":true},
        {"label":"throttled","enabled":true,"runnable":true,"phase":"backoff","nextDue":1699999990,
         "startsAt":1700000008},
        {"label":"crashing","enabled":true,"runnable":true,"phase":"crashLoop","startsAt":1700000120},
        {"label":"edited","enabled":true,"runnable":true,"phase":"idle","invalid":true,"waitsForApproval":true,
         "nextDue":1700000060},
        {"label":"broken","enabled":true,"invalid":true,"waitsForApproval":false}
    ])");
    EXPECT_EQ(
        CtlFormat::list(jobs.asArray(), kClock, 2),
        "LABEL      STATE      PID  NEXT RUN  LAST EXIT  NOTE\n"
        "broken     invalid      -  -         -          job file is invalid\n"
        "cap        queued       -  -         -          waiting for a free slot (cap 2/2 running)\n"
        "crashing   crashLoop    -  in 2m     -          start held by the crash-loop backoff\n"
        "edited     idle         -  in 1m     -          changed job file waits for approval\n"
        "load       queued       -  -         -          waiting for the load to drop (load 3.00/cpu >= "
        "2.00/cpu)\n"
        "net        queued       -  -         -          waiting for the network at daemon start, at most "
        "4m30s more\n"
        "queue      queued       -  -         -          behind higher-priority queued jobs\n"
        "slot       queued       -  -         -          waiting for a free slot\n"
        "throttled  backoff      -  in 8s     -          start held by the throttle\n"
        "\n"
        "9 jobs: 9 enabled, 0 running\n"
        "2 job files wait for approval: marnowctl approve --list\n");
    // Files that wait are counted even when the daemon runs no job at all.
    EXPECT_EQ(CtlFormat::list({}, kClock, 1),
              "no jobs\n1 job file waits for approval: marnowctl approve --list\n");
    EXPECT_EQ(CtlFormat::list({}, kClock, 0), "no jobs\n");
}

// A root job whose start the helper refused, or could not be asked for,
// says why in its note while it is on; a user job's skip and a root job
// that is off keep their notes as they were.
TEST(CtlFormatTest, ListNotesSayWhyARootJobDidNotStart) {
    const JSONValue jobs = parsed(R"([
        {"label":"refused","enabled":true,"runnable":true,"phase":"idle","runsAsRoot":true,"skipCount":2,
         "lastSkip":"the helper refused this marnowd: its program was replaced on disk (a reinstall); restart marnowd"},
        {"label":"edited","enabled":true,"runnable":true,"phase":"idle","runsAsRoot":true,"invalid":true,
         "waitsForApproval":true,"lastSkip":"not approved in the helper"},
        {"label":"off","enabled":false,"runsAsRoot":true,"lastSkip":"not approved in the helper"},
        {"label":"started","enabled":true,"runnable":true,"phase":"idle","runsAsRoot":true,"lastSkip":null},
        {"label":"user","enabled":true,"runnable":true,"phase":"idle","lastSkip":"quit sentinel present"}
    ])");
    EXPECT_EQ(CtlFormat::list(jobs.asArray(), kClock),
              "LABEL    STATE  PID  NEXT RUN  LAST EXIT  NOTE\n"
              "edited   idle     -  -         -          changed job file waits for approval\n"
              "off      off      -  -         -\n"
              "refused  idle     -  -         -          not started: the helper refused this marnowd: its "
              "program was replaced on disk (a reinstall); restart marnowd\n"
              "started  idle     -  -         -\n"
              "user     idle     -  -         -\n"
              "\n"
              "5 jobs: 4 enabled, 0 running\n");
}

// A root job the helper started: its end is the helper's, and list and
// status say when it started instead of a bare "unknown".
TEST(CtlFormatTest, ARootJobTheHelperStartedSaysWhen) {
    const JSONValue jobs = parsed(R"([
        {"label":"ran","enabled":true,"runnable":true,"phase":"idle","runsAsRoot":true,
         "lastExit":{"kind":"unknown","code":null,"at":1699996400}},
        {"label":"never","enabled":true,"runnable":true,"phase":"idle","runsAsRoot":true,"lastExit":null},
        {"label":"user","enabled":true,"runnable":true,"phase":"idle",
         "lastExit":{"kind":"unknown","code":null,"at":1699996400}}
    ])");
    EXPECT_EQ(CtlFormat::list(jobs.asArray(), kClock),
              "LABEL  STATE  PID  NEXT RUN  LAST EXIT                 NOTE\n"
              "never  idle     -  -         -\n"
              "ran    idle     -  -         unknown (started 1h ago)\n"
              "user   idle     -  -         unknown 1h ago\n"
              "\n"
              "3 jobs: 3 enabled, 0 running\n");
    const auto lastExitRow = [](const JSONValue& job) {
        const std::string text = CtlFormat::status(job, kClock);
        const auto at = text.find("  last exit");
        return text.substr(at, text.find('\n', at) - at);
    };
    EXPECT_EQ(lastExitRow(jobs.asArray()[0]),
              "  last exit  unknown: started by the helper 1h ago (2023-11-14 21:13)");
    EXPECT_EQ(lastExitRow(jobs.asArray()[1]), "  last exit  unknown: root jobs run in the privileged helper");
    EXPECT_EQ(lastExitRow(jobs.asArray()[2]), "  last exit  unknown 1h ago");
}

// "(xN)" counts the repeats of the last skip's own reason; a daemon that
// does not send them apart gives every skip.
TEST(CtlFormatTest, StatusCountsTheRepeatsOfTheLastSkipsOwnReason) {
    struct Case {
        const char* counts;
        const char* shown;
    };
    const Case cases[] = {
        {R"("skipCount":6,"lastSkipCount":4)", "  last skip  no answer (x4)\n"},
        {R"("skipCount":6,"lastSkipCount":1)", "  last skip  no answer\n"},
        {R"("skipCount":3)", "  last skip  no answer (x3)\n"},
        {R"("skipCount":1)", "  last skip  no answer\n"},
    };
    for (const Case& c : cases) {
        const std::string text = CtlFormat::status(
            parsed(std::string(R"({"label":"j","enabled":true,"phase":"idle","lastSkip":"no answer",)") +
                   c.counts + "}"),
            kClock);
        EXPECT_NE(text.find(c.shown), std::string::npos) << c.counts << "\n" << text;
    }
}

// A job kept alive by a path condition alone is not started at load: its
// schedule says when it runs instead of "at start only".
TEST(CtlFormatTest, StatusOfAJobKeptAliveByConditionsAlone) {
    EXPECT_EQ(CtlFormat::status(parsed(R"({"label":"w","enabled":true,"runnable":true,"phase":"idle",
                                           "keepAlive":"never","runsAtLoad":false,
                                           "keepAliveConditions":true})"),
                                kClock),
              "w\n"
              "  state      idle\n"
              "  enabled    yes\n"
              "  schedule   while its keep-alive conditions hold\n"
              "  next run   -\n"
              "  last exit  -\n"
              "  program    -\n"
              "  stdout     -\n"
              "  stderr     -\n");
}

TEST(CtlFormatTest, StatusSaysWhenAThrottledStartBeginsAndWhichFileWaits) {
    EXPECT_EQ(CtlFormat::status(parsed(R"({"label":"t","enabled":true,"runnable":true,"phase":"backoff",
                                           "nextDue":1699999990,"startsAt":1700000008})"),
                                kClock),
              "t\n"
              "  state      backoff, start held by the throttle\n"
              "  enabled    yes\n"
              "  schedule   manual\n"
              "  next run   in 8s (2023-11-14 22:13)\n"
              "  last exit  -\n"
              "  program    -\n"
              "  stdout     -\n"
              "  stderr     -\n");
    // The daemon runs the approved version; the changed file waits.
    EXPECT_EQ(CtlFormat::status(parsed(R"({"label":"e","enabled":true,"runnable":true,"phase":"running",
                                           "pid":5,"invalid":true,"waitsForApproval":true,
                                           "invalidReasons":["not approved: its hash is not in the ledger"]})"),
                                kClock),
              "e\n"
              "  state      running (pid 5)\n"
              "  enabled    yes\n"
              "  schedule   manual\n"
              "  next run   -\n"
              "  last exit  -\n"
              "  program    -\n"
              "  stdout     -\n"
              "  stderr     -\n"
              "  approval   jobs/e.json waits for your approval: marnowctl approve e\n");
}

TEST(CtlFormatTest, StatusBlock) {
    EXPECT_EQ(CtlFormat::status(parsed(R"({"enabled":true})"), kClock), "unexpected status result\n");
    const JSONValue full =
        parsed(R"({"label":"backup","enabled":true,"runnable":true,"phase":"running","pid":77,
        "startedAt":1699996400,"deferred":true,"interval":3600,"calendarEntries":2,"keepAlive":"onFailure",
        "nextDue":1700003600,"lastExit":{"kind":"status","code":2,"at":1699990000},"program":"/bin/backup",
        "stdout":"/l/out","lastSkip":"quit sentinel","skipCount":3,"restartPending":true,"crashLoopLevel":2,
        "gate":"nativeLoaded","invalidReasons":[1,"bad\u0000thing","other"]})");
    EXPECT_EQ(CtlFormat::status(full, kClock),
              "backup\n"
              "  state       held (pid 77, since 2023-11-14 21:13), waiting for a free slot\n"
              "  enabled     yes\n"
              "  schedule    keep alive (onFailure), every 1h, 2 calendar entries\n"
              "  next run    in 1h (2023-11-14 23:13)\n"
              "  last exit   exit 2 2h46m ago\n"
              "  program     /bin/backup\n"
              "  stdout      /l/out\n"
              "  stderr      -\n"
              "  last skip   quit sentinel (x3)\n"
              "  restart     pending\n"
              "  crash loop  level 2\n"
              "  note        native copy is loaded; enable --force to run both\n"
              "  invalid     bad\\x00thing; other\n");
    // A deferred start says what holds it; only the cap waits for a free slot.
    for (
        const auto& [fields, state] : std::vector<std::pair<std::string, std::string>>{
            {R"("deferKind":"network","deferReason":"waiting for the network at daemon start, at most 4m more; )"
             R"(queued 1m, position 1 of 1")",
             "queued, waiting for the network at daemon start, at most 4m more; queued 1m, position 1 of 1"},
            {R"("deferKind":"cap","deferReason":"cap 2/2 running; queued 3s, position 1 of 1")",
             "queued, waiting for a free slot"},
            {R"("deferKind":"load","deferReason":"load 3.00/cpu >= 2.00/cpu; queued 3s, position 1 of 1")",
             "queued, load 3.00/cpu >= 2.00/cpu; queued 3s, position 1 of 1"},
            {R"("deferKind":null,"deferReason":null)", "queued, waiting for a free slot"},
        }) {
        const std::string text = CtlFormat::status(
            parsed(R"({"label":"q","enabled":true,"runnable":true,"phase":"queued","deferred":true,)" +
                   fields + "}"),
            kClock);
        EXPECT_NE(text.find("  state      " + state + "\n"), std::string::npos) << text;
    }
    EXPECT_EQ(CtlFormat::status(parsed(R"({"label":"m","invalidReasons":[1]})"), kClock),
              "m\n"
              "  state      off\n"
              "  enabled    no\n"
              "  schedule   manual\n"
              "  next run   -\n"
              "  last exit  -\n"
              "  program    -\n"
              "  stdout     -\n"
              "  stderr     -\n"
              "  invalid    \n");
}

// A root job runs in the privileged helper: the daemon never sees its exits,
// so its status says the last exit is unknown and where the job runs,
// instead of a "-" that reads as "never ran".
TEST(CtlFormatTest, StatusOfARootJobSaysWhereItRuns) {
    const std::string where =
        "  runs as    root, in the privileged helper ('marnowctl helper status' shows if it runs)\n";
    const std::string unknown = "  last exit  unknown: root jobs run in the privileged helper\n";
    const std::string root = CtlFormat::status(
        parsed(
            R"({"label":"r","enabled":true,"runnable":true,"phase":"idle","runsAsRoot":true,"lastExit":null})"),
        kClock);
    EXPECT_NE(root.find(where + unknown), std::string::npos) << root;
    // A recorded exit (one from before the job became a root job) stands.
    const std::string recorded = CtlFormat::status(
        parsed(R"({"label":"r","enabled":true,"runsAsRoot":true,"lastExit":{"kind":"status","code":0}})"),
        kClock);
    EXPECT_NE(recorded.find(where + "  last exit  ok\n"), std::string::npos) << recorded;
    const std::string user = CtlFormat::status(
        parsed(R"({"label":"u","enabled":true,"runsAsRoot":false,"lastExit":null})"), kClock);
    EXPECT_EQ(user.find("runs as"), std::string::npos) << user;
    EXPECT_NE(user.find("  last exit  -\n"), std::string::npos) << user;
}

TEST(CtlFormatTest, HealthBlock) {
    EXPECT_EQ(CtlFormat::health(parsed("[]"), kClock), "unexpected health result\n");
    EXPECT_EQ(CtlFormat::health(parsed(R"({"unapproved":3})"), kClock),
              "  status           ok\n"
              "  pid              -\n"
              "  uptime           0s\n"
              "  jobs             0 (0 enabled, 0 running, 0 invalid)\n"
              "  watchdog         0 s\n"
              "  concurrency cap  none\n");
    const JSONValue full =
        parsed(R"({"pid":12,"uptimeSeconds":3725,"jobs":5,"enabled":4,"running":1,"invalid":3,
        "watchdogSeconds":120,"governorCap":3,"governor":{"counted":1,"exempt":0,"queued":2},"ledger":"ok",
        "unapproved":2,"ledgerKeyPin":"match","launches":{"inFlight":[{"label":"slow","ageSeconds":95,"stalled":true},
        {"ageSeconds":1}]},"alerts":["disk \u001b full",4]})");
    EXPECT_EQ(CtlFormat::health(full, kClock),
              "  status           ok\n"
              "  pid              12\n"
              "  uptime           1h2m5s\n"
              "  jobs             5 (4 enabled, 1 running, 1 invalid, 2 waiting for approval)\n"
              "  watchdog         120 s\n"
              "  concurrency cap  3\n"
              "  governor         1 counted, 0 exempt, 2 queued\n"
              "  hash ledger      ok, 2 job file(s) waiting for approval\n"
              "  ledger key pin   match\n"
              "\nlaunches in flight\n"
              "  LABEL  AGE    STALLED\n"
              "  slow   1m35s  yes\n"
              "  ?      1s     no\n"
              "\nALERTS\n"
              "  ! disk \\x1b full\n");
}

TEST(CtlFormatTest, NoticesSections) {
    EXPECT_EQ(CtlFormat::notices(parsed("null"), kClock), "unexpected notices result\n");
    EXPECT_EQ(CtlFormat::notices(
                  parsed(R"({"unapproved":[{"label":"new.job","sha256":"0123456789abcdef0123"}]})"), kClock),
              "no notices\n"
              "\njob files waiting for approval (not run)\n"
              "LABEL    SHA256\n"
              "new.job  0123456789ab\n");
    EXPECT_EQ(
        CtlFormat::notices(
            parsed(R"({"absorbed":[{"label":"a","kind":"imported","at":1699999000,"detail":"from plist"}],
                                          "pending":[{"label":"p","plist":"/L/p.plist"},{}]})"),
            kClock),
        "LABEL  KIND      WHEN     DETAIL\n"
        "a      imported  16m ago  from plist\n"
        "\nplists not imported yet\n"
        "LABEL  PLIST\n"
        "p      /L/p.plist\n"
        "?      ?\n");
}

TEST(CtlFormatTest, ActionReloadAndTailShapes) {
    const std::vector<std::pair<std::string, std::string>> actions = {
        {R"({})", "ok\n"},
        {R"({"action":"started"})", "ok\n"},
        {R"({"label":"x","action":"started"})", "x  started\n"},
        {R"({"label":"x","enabled":true,"changed":false})", "x  enabled (no change)\n"},
        {R"({"label":"x","enabled":false,"changed":true})", "x  disabled\n"},
        {R"({"label":"x"})", "x  kickstart\n"},
    };
    for (const auto& [result, text] : actions) {
        EXPECT_EQ(CtlFormat::action("kickstart", parsed(result)), text) << result;
    }
    EXPECT_EQ(CtlFormat::reload(parsed(R"({"jobs":5,"invalid":0})")), "reloaded: 5 job(s)\n");
    EXPECT_EQ(CtlFormat::reload(parsed(R"({"jobs":5,"invalid":2})")), "reloaded: 5 job(s), 2 invalid\n");
    // A file that waits for approval is counted apart from the invalid ones.
    EXPECT_EQ(CtlFormat::reload(parsed(R"({"jobs":5,"invalid":3,"unapproved":1})")),
              "reloaded: 5 job(s), 2 invalid, 1 waiting for approval\n");
    EXPECT_EQ(CtlFormat::reload(parsed(R"({"jobs":5,"invalid":1,"unapproved":1})")),
              "reloaded: 5 job(s), 1 waiting for approval\n");
    EXPECT_EQ(CtlFormat::reload(parsed(R"({})")), "reloaded: 0 job(s)\n");
    EXPECT_EQ(CtlFormat::reload(parsed("null")), "ok\n");
    EXPECT_EQ(CtlFormat::tail(parsed(R"({"lines":[],"truncated":true})")), "[earlier output not shown]\n");
    EXPECT_EQ(CtlFormat::tail(parsed(R"({"lines":["a",3,"b"]})")), "a\nb\n");
    EXPECT_EQ(CtlFormat::tail(parsed(R"([])")), "");
}

TEST(CtlFormatTest, BlockKeepsTrailingBlanksOfEmptyValues) {
    EXPECT_EQ(CtlFormat::block(std::string("t\x1b"), {{"k", ""}, {"longer", "v"}}),
              "t\\x1b\n  k       \n  longer  v\n");
    EXPECT_EQ(CtlFormat::block(std::nullopt, {}), "");
}

}  // namespace
}  // namespace marnow
