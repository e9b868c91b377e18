// Governor: admission under the cap, the load gate, the network hold and
// queue aging; the deferral messages verbatim; the outbox; cancel freeing
// the slot of a dropped admission; rank, cap counting and exec knobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "core/scheduling/Governor.hpp"

namespace marnow {
namespace {

using Kind = DeferReason::Kind;

JobDefinition job(const std::string& label, std::optional<QoS> qos = std::nullopt) {
    Triggers t;
    t.manual = true;
    Limits limits;
    limits.qos = qos;
    return JobDefinition(label, {"/bin/true"}, true, "", std::nullopt, JobEnvironment(), std::nullopt,
                         std::nullopt, t, limits, Policy(), std::nullopt);
}

JobDefinition keepAliveJob(const std::string& label) {
    JobDefinition j = job(label);
    j.triggers.keepAlive = KeepAlive::always();
    return j;
}

JobDefinition uncountedJob(const std::string& label) {
    JobDefinition j = job(label);
    j.policy.countsAgainstCap = false;
    return j;
}

GovernorSettings settings(std::optional<std::int64_t> cap = std::nullopt) {
    return GovernorSettings{.maxConcurrentRuns = cap, .maxPriorityWait = 900, .maxLoadDeferral = 3600};
}

const Date t0(1'700'000'000);
const LoadReading idle{0.1, 4};

const Admission* admitted(const GovernorDecision& d) {
    return std::get_if<Admission>(&d);
}
const DeferReason* deferred(const GovernorDecision& d) {
    return std::get_if<DeferReason>(&d);
}

std::vector<std::string> labels(const std::vector<Admission>& admissions) {
    std::vector<std::string> out;
    for (const Admission& a : admissions)
        out.push_back(a.label);
    return out;
}

TEST(GovernorTest, CapCountsOnlyCountingRuns) {
    struct Case {
        std::optional<std::int64_t> cap;
        int admittedBeforeHold;
    };
    // 0 and negative caps behave as 1; absent means no cap.
    for (const Case& c : std::vector<Case>{{1, 1}, {0, 1}, {-5, 1}, {3, 3}, {std::nullopt, 10}}) {
        Governor g(settings(c.cap));
        int admittedCount = 0;
        for (int i = 0; i < 10; ++i) {
            if (admitted(g.admit(job("job" + std::to_string(i)), std::nullopt, t0, idle)))
                ++admittedCount;
        }
        EXPECT_EQ(admittedCount, c.admittedBeforeHold) << (c.cap ? *c.cap : -999);
    }

    Governor g(settings(1));
    ASSERT_TRUE(admitted(g.admit(job("a"), std::nullopt, t0, idle)));
    const auto held = g.admit(job("b"), std::nullopt, t0, idle);
    ASSERT_TRUE(deferred(held));
    EXPECT_EQ(deferred(held)->kind, Kind::cap);
    EXPECT_EQ(deferred(held)->message, "cap 1/1 running; queued 0s, position 1 of 1");
    // Keep-alive and uncounted jobs are admitted at once and go to exempt.
    const auto keep = g.admit(keepAliveJob("k"), std::nullopt, t0, idle);
    const auto free = g.admit(uncountedJob("u"), std::nullopt, t0, idle);
    ASSERT_TRUE(admitted(keep));
    ASSERT_TRUE(admitted(free));
    EXPECT_FALSE(admitted(keep)->countsAgainstCap);
    EXPECT_EQ(g.exempt(), (std::set<std::string, std::less<>>{"k", "u"}));
    // Releasing the counted run lets the queued one through on dispatch.
    g.release("a");
    const auto next = g.dispatch(t0 + 5, idle);
    ASSERT_EQ(next.size(), 1U);
    EXPECT_EQ(next[0], (Admission{"b", 5, true}));
    EXPECT_EQ(g.runningCounted(), 1);
    EXPECT_EQ(g.runningExempt(), 2);
}

TEST(GovernorTest, DeferralMessagesVerbatim) {
    // a start asked for a running job
    Governor running(settings());
    running.adopt(job("a"));
    EXPECT_EQ(*deferred(running.admit(job("a"), std::nullopt, t0, idle)),
              (DeferReason{Kind::alreadyRunning, 0, "already running"}));

    // a second start asked 17 s after the first, still queued
    Governor queued(settings(1));
    queued.adopt(job("x"));
    queued.admit(job("a"), std::nullopt, t0, idle);
    const auto before = queued.queue();
    EXPECT_EQ(*deferred(queued.admit(job("a"), std::nullopt, t0 + 17, idle)),
              (DeferReason{Kind::alreadyQueued, 17, "already queued 17s"}));
    EXPECT_EQ(queued.queue(), before);

    // a third counting start, cap 2, two counted runs
    Governor cap(settings(2));
    cap.adopt(job("r1"));
    cap.adopt(job("r2"));
    cap.admit(job("a"), std::nullopt, t0, idle);
    cap.admit(job("b"), std::nullopt, t0, idle);
    EXPECT_EQ(deferred(cap.admit(job("c"), std::nullopt, t0, idle))->message,
              "cap 2/2 running; queued 0s, position 3 of 3");

    // load 3.17 per processor, threshold 2.5, queue of one
    GovernorSettings loadSettings = settings();
    loadSettings.maxLoadPerCpu = 2.5;
    Governor load(loadSettings);
    const auto byLoad = load.admit(job("a"), std::nullopt, t0, LoadReading{12.68, 4});
    EXPECT_EQ(*deferred(byLoad),
              (DeferReason{Kind::load, 0, "load 3.17/cpu >= 2.50/cpu; queued 0s, position 1 of 1"}));

    // 42 s before the hold ends, second of two queued
    Governor network(settings());
    network.networkHeldUntil = t0 + 42;
    network.admit(job("a", QoS::standard), std::nullopt, t0, idle);
    EXPECT_EQ(*deferred(network.admit(job("b", QoS::background), std::nullopt, t0, idle)),
              (DeferReason{
                  Kind::network, 0,
                  "waiting for the network at daemon start, at most 42s more; queued 0s, position 2 of 2"}));

    EXPECT_EQ(Governor::ageText(-3), "0s");
    EXPECT_EQ(Governor::ageText(2.5), "3s");
    EXPECT_EQ(Governor::ageText(std::nan("")), "0s");
    for (Kind k : {Kind::cap, Kind::load, Kind::network, Kind::behindQueue, Kind::alreadyQueued,
                   Kind::alreadyRunning}) {
        EXPECT_EQ(fromRawValue<DeferReason::Kind>(rawValue(k)), k);
    }
    EXPECT_EQ(fromRawValue<DeferReason::Kind>("Cap"), std::nullopt);
}

TEST(GovernorTest, AHigherRankedEntryTakesTheFreedSlot) {
    // A slot frees without a dispatch; the next admit lets the queued
    // interactive entry through first (into the outbox), which closes the
    // cap on the new background start.
    Governor g(settings(1));
    g.adopt(job("busy"));
    g.admit(job("urgent", QoS::interactive), std::nullopt, t0, idle);
    g.release("busy");
    const auto later = g.admit(job("slow", QoS::background), std::nullopt, t0 + 1, idle);
    ASSERT_TRUE(deferred(later));
    EXPECT_EQ(*deferred(later), (DeferReason{Kind::cap, 0, "cap 1/1 running; queued 0s, position 1 of 1"}));
    EXPECT_EQ(g.outbox(), (std::vector<Admission>{{"urgent", 1, true}}));

    // Under high load a counted standard start waits while an interactive
    // and an uncounted start go ahead of it.
    GovernorSettings loadSettings = settings();
    loadSettings.maxLoadPerCpu = 1;
    Governor q(loadSettings);
    const LoadReading high{8, 4};
    EXPECT_EQ(deferred(q.admit(job("a"), std::nullopt, t0, high))->kind, Kind::load);
    EXPECT_TRUE(admitted(q.admit(job("i", QoS::interactive), std::nullopt, t0, high)));
    EXPECT_TRUE(admitted(q.admit(uncountedJob("u"), std::nullopt, t0, high)));
    EXPECT_EQ(q.queuedLabels(), std::vector<std::string>{"a"});
}

TEST(GovernorTest, LoadGateAndItsDeferralLimit) {
    struct Case {
        const char* name;
        std::optional<double> load;
        std::int64_t cpus;
        std::optional<double> maxDeferral;
        double waited;
        bool admits;
    };
    const std::vector<Case> cases = {
        {"below the threshold", 7.9, 4, 3600, 0, true},
        {"exactly at the threshold holds", 8, 4, 3600, 0, false},
        {"a zero cpu count divides by 1", 2.5, 0, 3600, 0, false},
        {"a zero cpu count, low load", 1.5, 0, 3600, 0, true},
        {"no load reading never holds", std::nullopt, 4, 3600, 0, true},
        {"held until the deferral limit", 20, 4, 3600, 3599, false},
        {"admitted once it waited the limit", 20, 4, 3600, 3600, true},
        {"no limit: held while the load stays", 20, 4, std::nullopt, 1e7, false},
    };
    for (const Case& c : cases) {
        GovernorSettings s = settings();
        s.maxLoadPerCpu = 2;
        s.maxLoadDeferral = c.maxDeferral;
        Governor g(s);
        const LoadReading load{c.load, c.cpus};
        const auto first = g.admit(job("a"), std::nullopt, t0, load);
        bool admits = admitted(first) != nullptr;
        if (!admits && c.waited > 0)
            admits = g.dispatch(t0 + c.waited, load).size() == 1;
        EXPECT_EQ(admits, c.admits) << c.name;
    }
    // An interactive start passes the load gate and the network hold but
    // not the cap.
    GovernorSettings s = settings(1);
    s.maxLoadPerCpu = 1;
    Governor g(s);
    g.networkHeldUntil = t0 + 60;
    EXPECT_TRUE(admitted(g.admit(job("i1", QoS::interactive), std::nullopt, t0, LoadReading{50, 1})));
    EXPECT_EQ(deferred(g.admit(job("i2", QoS::interactive), std::nullopt, t0, LoadReading{50, 1}))->kind,
              Kind::cap);
}

TEST(GovernorTest, NetworkHold) {
    GovernorSettings s = settings();
    s.networkWaitExempt = {"listed"};
    Governor g(s);
    g.networkHeldUntil = t0 + 60;
    EXPECT_EQ(deferred(g.admit(job("plain"), std::nullopt, t0, idle))->kind, Kind::network);
    EXPECT_TRUE(admitted(g.admit(job("listed"), std::nullopt, t0, idle)));
    // The hold ends when now reaches its end, even if nobody cleared it.
    EXPECT_EQ(labels(g.dispatch(t0 + 59, idle)), std::vector<std::string>{});
    EXPECT_EQ(labels(g.dispatch(t0 + 60, idle)), std::vector<std::string>{"plain"});
}

TEST(GovernorTest, QueueOrderWithAging) {
    Governor g(settings(1));
    g.adopt(job("busy"));
    // Added in this order; queue order is by rank, due date, label.
    g.admit(job("d-background", QoS::background), std::nullopt, t0, idle);
    g.admit(job("c-standard"), t0 + 5, t0, idle);
    g.admit(job("b-standard"), t0 + 5, t0, idle);
    g.admit(job("a-standard-later"), t0 + 9, t0, idle);
    g.admit(job("e-interactive", QoS::interactive), std::nullopt, t0 + 800, idle);
    EXPECT_EQ(g.queuedLabels(), (std::vector<std::string>{"d-background", "c-standard", "b-standard",
                                                          "a-standard-later", "e-interactive"}));
    // Before anything has aged: the interactive one first.
    auto order = [&](Date now) {
        std::vector<Governor::Entry> q = g.queue();
        std::stable_sort(q.begin(), q.end(),
                         [&](const auto& a, const auto& b) { return g.precedes(a, b, now); });
        std::vector<std::string> out;
        for (const auto& e : q)
            out.push_back(e.label);
        return out;
    };
    EXPECT_EQ(order(t0 + 800), (std::vector<std::string>{"e-interactive", "b-standard", "c-standard",
                                                         "a-standard-later", "d-background"}));
    // After 900 s the four older entries have aged ahead of the interactive
    // one, in the order they were enqueued (then by label).
    EXPECT_EQ(order(t0 + 900), (std::vector<std::string>{"a-standard-later", "b-standard", "c-standard",
                                                         "d-background", "e-interactive"}));
    EXPECT_EQ(deferred(g.admit(job("f"), std::nullopt, t0 + 900, idle))->message,
              "cap 1/1 running; queued 0s, position 6 of 6");
    g.release("busy");
    EXPECT_EQ(labels(g.dispatch(t0 + 900, idle)), std::vector<std::string>{"a-standard-later"});
}

TEST(GovernorTest, OutboxCancelAndAdopt) {
    // Admitting A lets the queued B through as well: B waits in the outbox
    // (already running) and is the first of the next dispatch.
    GovernorSettings s = settings();
    Governor g(s);
    g.networkHeldUntil = t0 + 60;
    g.admit(job("b"), std::nullopt, t0, idle);  // held by the network
    g.networkHeldUntil.reset();
    const auto a = g.admit(job("a", QoS::interactive), std::nullopt, t0 + 2, idle);
    ASSERT_TRUE(admitted(a));
    EXPECT_EQ(admitted(a)->label, "a");
    EXPECT_EQ(g.outbox(), (std::vector<Admission>{{"b", 2, true}}));
    EXPECT_TRUE(g.counted().contains("b"));
    EXPECT_EQ(g.dispatch(t0 + 3, idle), (std::vector<Admission>{{"b", 2, true}}));
    EXPECT_TRUE(g.outbox().empty());

    // Cancel before delivery withdraws the admission and frees its slot.
    Governor c(settings(1));
    c.networkHeldUntil = t0 + 60;
    c.admit(job("b"), std::nullopt, t0, idle);
    c.networkHeldUntil.reset();
    c.admit(uncountedJob("a"), std::nullopt, t0, idle);
    ASSERT_EQ(labels(c.outbox()), std::vector<std::string>{"b"});
    c.cancel("b");
    EXPECT_TRUE(c.outbox().empty());
    EXPECT_EQ(c.runningCounted(), 0);
    EXPECT_TRUE(admitted(c.admit(job("other"), std::nullopt, t0, idle)));

    // Cancel of a queued entry; cancel and release of unknown labels change nothing.
    Governor q(settings(1));
    q.adopt(job("busy"));
    q.admit(job("waiting"), std::nullopt, t0, idle);
    q.cancel("waiting");
    q.cancel("nobody");
    q.release("nobody");
    EXPECT_TRUE(q.queue().empty());
    EXPECT_EQ(q.counted(), (std::set<std::string, std::less<>>{"busy"}));

    // Adopt takes a queued label straight to running, counted or exempt.
    Governor ad(settings(1));
    ad.adopt(job("busy"));
    ad.admit(job("w"), std::nullopt, t0, idle);
    ad.adopt(job("w"));
    ad.adopt(keepAliveJob("k"));
    EXPECT_TRUE(ad.queue().empty());
    EXPECT_EQ(ad.counted(), (std::set<std::string, std::less<>>{"busy", "w"}));
    EXPECT_EQ(ad.exempt(), (std::set<std::string, std::less<>>{"k"}));
}

TEST(GovernorTest, RankCapCountingAndKnobs) {
    struct RankCase {
        std::optional<QoS> qos;
        std::int64_t rank;
        QoSClass qosClass;
        std::uint32_t raw;
    };
    for (const RankCase& c : std::vector<RankCase>{{QoS::interactive, 0, QoSClass::userInitiated, 0x19},
                                                   {QoS::standard, 1, QoSClass::defaultClass, 0x15},
                                                   {std::nullopt, 1, QoSClass::defaultClass, 0x15},
                                                   {QoS::adaptive, 2, QoSClass::utility, 0x11},
                                                   {QoS::background, 3, QoSClass::background, 0x09}}) {
        Limits l;
        l.qos = c.qos;
        EXPECT_EQ(Governor::rank(c.qos), c.rank);
        EXPECT_EQ(Governor::knobs(l, settings()).qosClass, c.qosClass);
        EXPECT_EQ(rawQoS(Governor::knobs(l, settings()).qosClass), c.raw);
    }
    struct NiceCase {
        std::optional<std::int64_t> nice;
        std::optional<std::int64_t> floor;
        std::int64_t expected;
    };
    for (const NiceCase& c : std::vector<NiceCase>{{25, std::nullopt, 20},
                                                   {std::nullopt, 10, 10},
                                                   {-5, 5, 5},
                                                   {-30, std::nullopt, -20},
                                                   {-5, -40, -5},
                                                   {std::nullopt, std::nullopt, 0},
                                                   {7, 99, 20}}) {
        Limits l;
        l.nice = c.nice;
        GovernorSettings s = settings();
        s.niceFloor = c.floor;
        EXPECT_EQ(Governor::knobs(l, s).nice, c.expected);
    }
    Limits io;
    io.lowPriorityIO = true;
    EXPECT_EQ(Governor::knobs(io, settings()).ioPolicy, IOPolicy::throttle);
    EXPECT_EQ(Governor::knobs(Limits(), settings()).ioPolicy, IOPolicy::standard);

    JobDefinition conditions = job("c");
    conditions.triggers.keepAlive.pathState["/tmp/flag"] = true;
    EXPECT_TRUE(Governor::countsAgainstCap(job("plain")));
    EXPECT_FALSE(Governor::countsAgainstCap(keepAliveJob("k")));
    EXPECT_FALSE(Governor::countsAgainstCap(conditions));
    EXPECT_FALSE(Governor::countsAgainstCap(uncountedJob("u")));

    EXPECT_EQ((Admission{"a", 0.0025, true}).queuedMs(), 3);
    EXPECT_EQ((Admission{"a", 0, true}).queuedMs(), 0);
    EXPECT_EQ((LoadReading{std::nullopt, 4}).perCpu(), std::nullopt);
    EXPECT_EQ((LoadReading{3, 0}).perCpu(), 3.0);
}

}  // namespace
}  // namespace marnow
