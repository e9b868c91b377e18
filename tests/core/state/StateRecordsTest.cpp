/*
 * Checks the records kept as JSON: job state, exits, run records and heartbeats. Values are built
 * in memory, written to text, parsed and decoded again, and must compare equal. Decoding and
 * validation are separate steps: fromJSON throws on a missing, mistyped or oversized value, while
 * validationProblem looks at a decoded state and returns the first broken rule as text. The last
 * test covers the rule for labels that become file names.
 */
#include <gtest/gtest.h>

#include "core/job/JobDecodingError.hpp"
#include "core/json/JSON.hpp"
#include "core/state/Heartbeat.hpp"
#include "core/state/JobRuntimeState.hpp"
#include "core/state/RunRecord.hpp"
#include "core/state/StateStoreResults.hpp"

namespace marnow {
namespace {

// Input must be well-formed JSON even in the refusal tests, so that what fails there is the
// decoding and not the parsing.
JSONValue parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.value();
}

// The decoder's complaint about `text`, or "" when it decodes.
template <typename Record>
std::string decodeError(std::string_view text) {
    // Only JobDecodingError is turned into text; another exception type leaves the helper and
    // fails the test. The text starts with the path of the bad value, as in
    // "pidStartTime.microseconds: ...", and has no prefix when the root itself is wrong.
    try {
        Record::fromJSON(parse(text));
        return "";
    } catch (const JobDecodingError& e) {
        return e.locatedDescription();
    }
}

// Every optional field is filled, so one that is lost on the way to JSON and back makes the
// comparison fail. The fractions .25 and .5 are exact in binary, which lets the dates be compared
// for equality. The validation and forBoot tests rely on this label and on "BOOT-1".
JobRuntimeState fullState() {
    return JobRuntimeState("com.example.a", "running", 4242, ProcessStartTime{1234, 567890}, true, "BOOT-1",
                           RecordedExit(ExitKind::signal(15), Date(1700000000.25)), Date(1700000600), true,
                           true, Date(1699999999.5), 3);
}

TEST(JobRuntimeState, SnapshotCarriesTheProcessOnlyInPhasesThatHaveOne) {
    SupervisorState supervisor{SupervisorConfig()};
    // hasRun belongs to the supervisor and not to its phase, so setting it once must show up in
    // the snapshot of every phase below.
    supervisor.hasRun = true;
    const ProcessStartTime start{812, 340001};
    struct Case {
        SupervisorPhase phase;
        bool carries;
    };
    const Case cases[] = {
        {SupervisorPhase::running(77, start), true},
        {SupervisorPhase::stopping(77, start, Date(5), true), true},
        {SupervisorPhase::idle(), false},
        {SupervisorPhase::queued(Date(1), false), false},
        {SupervisorPhase::starting(false), false},
        {SupervisorPhase::backoff(Date(3)), false},
        {SupervisorPhase::crashLoop(Date(3)), false},
    };
    for (const auto& c : cases) {
        supervisor.phase = c.phase;
        // The snapshot has no pid parameter: pid and start time can only come from the phase
        // inside the supervisor. That is why changing the phase alone decides whether the two keys
        // appear.
        const auto state = JobRuntimeState::snapshot("com.example.a", supervisor, "B", std::nullopt,
                                                     std::nullopt, false, false, std::nullopt, 0);
        SCOPED_TRACE(std::string(c.phase.name()));
        EXPECT_EQ(state.phase, c.phase.name());
        EXPECT_TRUE(state.hasRun);
        EXPECT_EQ(state.schemaVersion, 1);
        const JSONValue json = state.toJSON();
        EXPECT_EQ(json.find("pid") != nullptr, c.carries);
        EXPECT_EQ(json.find("pidStartTime") != nullptr, c.carries);
        if (c.carries) {
            // The kernel's identity as is, not re-derived from any date.
            EXPECT_EQ(state.pid, 77);
            EXPECT_EQ(state.pidStartTime, start);
        }
        // A false flag is left out of the JSON instead of being written as false. The flagged
        // snapshot after the loop shows the other half, where true is written.
        EXPECT_EQ(json.find("stoppedByOwner"), nullptr);
        EXPECT_EQ(json.find("forcedEnable"), nullptr);
    }
    supervisor.phase = SupervisorPhase::idle();
    const auto flagged = JobRuntimeState::snapshot("com.example.a", supervisor, "B", std::nullopt,
                                                   std::nullopt, true, true, std::nullopt, std::nullopt);
    EXPECT_EQ(*flagged.toJSON().find("stoppedByOwner"), JSONValue(true));
    EXPECT_EQ(*flagged.toJSON().find("forcedEnable"), JSONValue(true));
    EXPECT_EQ(flagged.toJSON().find("consecutiveFailures"), nullptr);
}

TEST(JobRuntimeState, RoundTripsThroughTheStateFileForm) {
    const JobRuntimeState full = fullState();
    // Goes through real text and not just the JSON tree, so number formatting and escaping are
    // part of what must survive.
    const std::string text = json::write(full.toJSON(), json::kStateFileStyle);
    EXPECT_EQ(JobRuntimeState::fromJSON(parse(text)), full);
    EXPECT_NE(text.find("\"pidStartTime\": {"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');

    // The exact text proves that unset optionals leave no key behind, not even a null.
    const JobRuntimeState minimal("a", "idle", std::nullopt, std::nullopt, false, "B");
    EXPECT_EQ(json::canonical(minimal.toJSON()),
              R"({"bootSessionID":"B","hasRun":false,"label":"a","phase":"idle","schemaVersion":1})");
    // Null optionals read as absent; unknown keys are ignored; a time may be an integer.
    EXPECT_EQ(
        JobRuntimeState::fromJSON(parse(R"({"bootSessionID":"B","hasRun":false,"label":"a","phase":"idle",
        "schemaVersion":1,"pid":null,"lastExit":null,"nextDue":null,"future":[1,2]})")),
        minimal);
    EXPECT_EQ(
        JobRuntimeState::fromJSON(parse(R"({"bootSessionID":"B","hasRun":false,"label":"a","phase":"idle",
        "schemaVersion":1,"lastStart":1700000000})"))
            .lastStart,
        Date(1700000000));
}

TEST(JobRuntimeState, DecodeRefusesMissingWrongAndOutOfRangeValues) {
    // Holds every required key except hasRun. The first row is therefore refused as it stands, and
    // the later ones add hasRun, wrong or followed by one bad field, so that each has a single
    // fault to report.
    const std::string base = R"("bootSessionID":"B","label":"a","phase":"idle","schemaVersion":1)";
    struct Case {
        std::string json;
        std::string error;
    };
    const Case cases[] = {
        {"{" + base + "}", "hasRun: missing required key"},
        {"{" + base + R"(,"hasRun":"yes"})", "hasRun: expected a Boolean, found string"},
        {"{" + base + R"(,"hasRun":null})", "hasRun: null where a value is required"},
        {"{" + base + R"(,"hasRun":true,"pid":2147483648})",
         "pid: number 2147483648 does not fit a 32-bit integer"},
        {"{" + base + R"(,"hasRun":true,"pid":12.0})", "pid: expected an integer, found double"},
        {"{" + base + R"(,"hasRun":true,"pidStartTime":{"seconds":5}})",
         "pidStartTime.microseconds: missing required key"},
        {"{" + base + R"(,"hasRun":true,"lastExit":{"exitKind":"status","at":5}})",
         "lastExit.exitKind: bad exit record"},
        {"[]", "expected an object, found array"},
    };
    // 2147483648 is one more than a 32-bit signed integer can hold. 12.0 is refused although it is
    // whole, because the number is written as a double.
    for (const auto& c : cases)
        EXPECT_EQ(decodeError<JobRuntimeState>(c.json), c.error) << c.json;
}

TEST(RecordedExit, KindsAndRefusedCombinations) {
    struct Case {
        std::string json;
        std::optional<ExitKind> kind;  // absent: refused with "bad exit record"
    };
    const Case cases[] = {
        {R"({"exitKind":"status","code":0,"at":1})", ExitKind::status(0)},
        {R"({"exitKind":"signal","code":9,"at":1})", ExitKind::signal(9)},
        {R"({"exitKind":"replaced","code":15,"at":1})", ExitKind::signal(15)},
        {R"({"exitKind":"unknown","at":1})", ExitKind::unknown()},
        {R"({"exitKind":"unknown","code":null,"at":1})", ExitKind::unknown()},
        {R"({"exitKind":"status","at":1})", std::nullopt},
        {R"({"exitKind":"replaced","at":1})", std::nullopt},
        {R"({"exitKind":"unknown","code":3,"at":1})", std::nullopt},
        {R"({"exitKind":"Status","code":1,"at":1})", std::nullopt},
    };
    // status and replaced need a code, while unknown must not have one, though a null code counts
    // as absent. The complaint names exitKind even when the code is at fault.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.kind) {
            EXPECT_EQ(RecordedExit::fromJSON(parse(c.json)).kind(), c.kind);
        } else {
            EXPECT_EQ(decodeError<RecordedExit>(c.json), "exitKind: bad exit record");
        }
    }
    EXPECT_EQ(RecordedExit(ExitKind::status(3), Date(2)),
              RecordedExit(RecordedExit::Kind::status, 3, Date(2)));
    EXPECT_EQ(RecordedExit(ExitKind::unknown(), Date(2)),
              RecordedExit(RecordedExit::Kind::unknown, std::nullopt, Date(2)));
    // kind() reports a replaced run as a plain signal exit, just as the decoded "replaced" row
    // with code 15 gives signal(15).
    EXPECT_EQ(RecordedExit::replacedBySignal(9, Date(2)).kind(), ExitKind::signal(9));
}

TEST(JobRuntimeState, ValidationProblemsInOrder) {
    // Each call changes a fresh full state, so no change leaks into the next check. The label
    // passed to validationProblem stands for the one taken from the file name.
    auto with = [](auto change) {
        JobRuntimeState s = fullState();
        change(s);
        return s.validationProblem("com.example.a");
    };
    EXPECT_EQ(with([](auto&) {}), std::nullopt);
    EXPECT_EQ(with([](auto& s) {
                  s.pid.reset();
                  s.pidStartTime.reset();
              }),
              std::nullopt);
    // Two faults at once show which rule is tested first: schemaVersion comes before the label,
    // the label before the boot session, and that before the pairing of pid and start time.
    EXPECT_EQ(with([](auto& s) {
                  s.schemaVersion = 2;
                  s.label = "x";
              }),
              "unsupported schemaVersion 2");
    EXPECT_EQ(with([](auto& s) {
                  s.label = "com.example.b";
                  s.bootSessionID = "";
              }),
              "label com.example.b does not match file name");
    EXPECT_EQ(with([](auto& s) {
                  s.bootSessionID = "";
                  s.pid.reset();
              }),
              "empty bootSessionID");
    EXPECT_EQ(with([](auto& s) { s.pidStartTime.reset(); }), "pid and pidStartTime must be set together");
    EXPECT_EQ(with([](auto& s) { s.pid.reset(); }), "pid and pidStartTime must be set together");
    // One value is out of range in each pair: pid 1, negative seconds, negative microseconds, and
    // 1'000'000 microseconds, which should have been carried into the seconds.
    for (auto bad : {std::pair<std::int32_t, ProcessStartTime>{1, {5, 0}},
                     {2, {-1, 0}},
                     {2, {5, -1}},
                     {2, {5, 1'000'000}}}) {
        EXPECT_EQ(with([&](auto& s) {
                      s.pid = bad.first;
                      s.pidStartTime = bad.second;
                  }),
                  "invalid pid or start time");
    }
    // The accepted edges next to the refused values: pid 2 and 999'999 microseconds.
    EXPECT_EQ(with([](auto& s) {
                  s.pid = 2;
                  s.pidStartTime = ProcessStartTime{1, 999'999};
              }),
              std::nullopt);
    // Start times count from boot: a child started in the first second
    // after boot has a valid one.
    for (const ProcessStartTime early : {ProcessStartTime{0, 250'000}, ProcessStartTime{0, 0}}) {
        EXPECT_EQ(with([&](auto& s) {
                      s.pid = 2;
                      s.pidStartTime = early;
                  }),
                  std::nullopt);
    }
}

TEST(JobRuntimeState, ForBootKeepsTheSameSessionAndResetsAnother) {
    const JobRuntimeState s = fullState();
    EXPECT_EQ(s.forBoot("BOOT-1"), s);
    const JobRuntimeState moved = s.forBoot("BOOT-2");
    // Starting from a copy means that whatever is not reset below, such as lastExit and lastStart,
    // must come through the change of session untouched.
    JobRuntimeState expected = s;
    expected.bootSessionID = "BOOT-2";
    expected.pid.reset();
    expected.pidStartTime.reset();
    expected.hasRun = false;
    expected.phase = "idle";
    expected.stoppedByOwner.reset();
    EXPECT_EQ(moved, expected);
    EXPECT_EQ(moved.forcedEnable, true);
    EXPECT_EQ(moved.consecutiveFailures, 3);
}

TEST(RunRecordAndHeartbeat, RoundTripAndDecodeRules) {
    const RunRecord full("com.example.a", "schedule", Date(1700000000.125), 99, 1500, false,
                         RecordedExit(ExitKind::status(1), Date(1700000005)), "quit sentinel /tmp/q exists",
                         4);
    // The line style must not contain a newline, so that one record stays one line; the file style
    // used for the heartbeat has no such check.
    const std::string line = json::write(full.toJSON(), json::kStateLineStyle);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find(R"(\/tmp\/q)"), std::string::npos) << "slashes are escaped in state files";
    EXPECT_EQ(RunRecord::fromJSON(parse(line)), full);
    // With the last three arguments left out, the JSON has no keys for them. A whole-second date
    // is still written as a double, 5.0.
    const RunRecord overlap("a", "manual", Date(5), 7, 0, true);
    EXPECT_EQ(
        json::canonical(overlap.toJSON()),
        R"({"label":"a","pid":7,"queuedMs":0,"skippedOverlap":true,"startedAt":5.0,"trigger":"manual"})");
    // This text has no pid either, yet the complaint is about queuedMs.
    EXPECT_EQ(decodeError<RunRecord>(R"({"label":"a","trigger":"t","startedAt":1,"skippedOverlap":false})"),
              "queuedMs: missing required key");

    const Heartbeat hb(Date(1700000000.5), 321, "BOOT", 17);
    EXPECT_EQ(Heartbeat::fromJSON(parse(json::write(hb.toJSON(), json::kStateFileStyle))), hb);
    EXPECT_EQ(decodeError<Heartbeat>("{}"), "at: missing required key");
    EXPECT_EQ(hb.age(Date(1700000010.5)), 10.0);
    // Age is now minus the heartbeat's time and never below zero: here the difference is -1.5, as
    // after a clock set back, and gives 0. A NaN time also gives 0 instead of spreading into later
    // arithmetic.
    EXPECT_EQ(hb.age(Date(1699999999)), 0.0);
    EXPECT_EQ(hb.age(Date(std::nan(""))), 0.0);
}

TEST(StateLabel, RuleForFileNamesMadeFromLabels) {
    // The length limit is 200 characters. A dot may end a label but not start it or follow another
    // dot. The last row passes its length explicitly, since a plain literal would stop at the NUL
    // and test "a" instead.
    const std::pair<std::string, bool> cases[] = {
        {std::string(200, 'a'), true},
        {std::string(201, 'a'), false},
        {"com.example-job_2.x", true},
        {"", false},
        {".hidden", false},
        {"a..b", false},
        {"a/b", false},
        {"a b", false},
        {"caf\xc3\xa9", false},
        {"a.", true},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [label, ok] : cases)
        EXPECT_EQ(isValidStateLabel(label), ok) << label;
    // FAIL records the failure and returns from the test, so a label that is wrongly accepted
    // cannot pass unnoticed. The error must carry the refused label unchanged as well as quoted
    // within its text.
    try {
        validateStateLabel("a b");
        FAIL() << "refused label accepted";
    } catch (const StateStoreError& e) {
        EXPECT_EQ(e.text(), R"(invalidLabel("a b"))");
        EXPECT_EQ(e.label(), "a b");
    }
}

}  // namespace
}  // namespace marnow
