// The launchd double-run guard: imported jobs whose label launchd still has
// loaded (or whose launchd state cannot be read) are held at their gate, at
// start-up and on a definition change, until launchd is seen without them or
// the owner enables them with force. launchd is a fake here.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "core/absorption/OwnedLabelsFile.hpp"
#include "tests/platform/daemon/DaemonSocket.hpp"

namespace marnow {
namespace {

using test::askOverSocket;
using test::DaemonHarness;

// launchd's two domains as the daemon's dependencies see them.
struct FakeLaunchd {
    std::mutex mutex;
    std::optional<std::set<std::string>> user = std::set<std::string>{};
    std::map<std::string, std::optional<bool>> system;
    int userQueries = 0;
    int systemQueries = 0;

    // Runs before each answer of the user domain, outside the lock.
    std::function<void()> block;

    void install(DaemonHarness& h) {
        h.deps().loadedLabels = [this] {
            if (block) {
                block();
            }
            const std::lock_guard lock(mutex);
            ++userQueries;
            return user;
        };
        h.deps().systemLabelLoaded = [this](const std::string& label) {
            const std::lock_guard lock(mutex);
            ++systemQueries;
            const auto it = system.find(label);
            return it == system.end() ? std::optional<bool>(false) : it->second;
        };
    }
    void setUser(std::optional<std::set<std::string>> loaded) {
        const std::lock_guard lock(mutex);
        user = std::move(loaded);
    }
    int queries() {
        const std::lock_guard lock(mutex);
        return userQueries;
    }
};

std::string imported(const std::string& label,
                     const std::string& members = R"("triggers":{"atStart":true})") {
    return R"("enabled":true,"origin":{"importedFrom":"/Users/o/Library/LaunchAgents/)" + label +
           R"(.plist"},)" + members;
}

// migration-ledger.json with one record per label, in the given order.
void writeMigrationLedger(DaemonHarness& h, const std::vector<std::pair<std::string, std::string>>& states) {
    std::string records;
    for (const auto& [label, state] : states) {
        records += (records.empty() ? "" : ",") + std::string(R"({"label":")") + label +
                   R"(","launchdDisabled":true,"plist":"/p.plist","sha256":"",)" + R"("state":")" + state +
                   R"(","updatedAt":1,"wasLoaded":true})";
    }
    test::writeFile(h.supportDir() + "/migration-ledger.json",
                    R"({"records":[)" + records + R"(],"schema":1})");
}

std::vector<std::string> launchedLabels(DaemonHarness& h) {
    std::vector<std::string> labels;
    for (const auto& request : h.launcher().requests()) {
        labels.push_back(request.label);
    }
    std::sort(labels.begin(), labels.end());  // the launch pool runs in parallel
    return labels;
}

TEST(DaemonLaunchdTest, GuardHoldsALoadedImportedJobUntilItIsEnabledWithForce) {
    DaemonHarness h;
    FakeLaunchd launchd;
    launchd.install(h);
    launchd.user = std::set<std::string>{"com.l.loaded", "com.l.cut", "com.l.plain", "com.l.forced"};
    writeMigrationLedger(h, {{"com.l.loaded", "shadow"}, {"com.l.cut", "cutover"}});
    h.writeJob("com.l.loaded", imported("com.l.loaded"));
    h.writeJob("com.l.cut", imported("com.l.cut"));
    h.writeJob("com.l.free", imported("com.l.free"));
    h.writeJob("com.l.plain", R"("enabled":true,"triggers":{"atStart":true})");
    h.start();
    h.advance(1);

    const auto& jobs = h.daemon().jobs();
    EXPECT_EQ(jobs.at("com.l.loaded").gate, std::optional<JobGate>(JobGate::nativeLoaded));
    EXPECT_TRUE(jobs.at("com.l.loaded").sup.held);
    for (const char* label : {"com.l.cut", "com.l.free", "com.l.plain"}) {
        EXPECT_FALSE(jobs.at(label).gate.has_value()) << label;
    }
    EXPECT_EQ(launchedLabels(h), (std::vector<std::string>{"com.l.cut", "com.l.free", "com.l.plain"}));
    EXPECT_EQ(launchd.queries(), 1);
    const std::string heldMessage =
        "native launchd job com.l.loaded is loaded; it was enabled in its file but would run twice (enable "
        "with force "
        "to override)";
    EXPECT_TRUE(
        h.log().contains("job.held gate=nativeLoaded label=com.l.loaded message=\"" + heldMessage + "\""));
    ASSERT_EQ(h.daemon().health().notices().list().size(), 1u);
    const auto& notice = h.daemon().health().notices().list().front();
    EXPECT_EQ(notice.kind, "heldNativeLoaded");
    EXPECT_EQ(notice.plist, "/Users/o/Library/LaunchAgents/com.l.loaded.plist");
    EXPECT_TRUE(notice.wasLoaded);
    EXPECT_EQ(notice.detail, std::optional<std::string>(heldMessage));
    EXPECT_EQ(test::readFile(h.supportDir() + "/absorbed.json").find("heldNativeLoaded") != std::string::npos,
              true);

    // The hold survives a reload, an approved edit of the file and start
    // requests; enable without force asks launchd again and is refused.
    EXPECT_EQ(askOverSocket(h, IPCVerb::reload),
              R"({"invalid":0,"jobs":4,"settings":"applied","unapproved":0})");
    h.writeJob("com.l.loaded",
               imported("com.l.loaded", R"("triggers":{"atStart":true},"limits":{"throttleSeconds":20})"));
    h.daemon().jobs().reload(false);
    h.settle();
    EXPECT_EQ(jobs.at("com.l.loaded").gate, std::optional<JobGate>(JobGate::nativeLoaded));
    EXPECT_EQ(jobs.at("com.l.loaded").def.limits.throttleSeconds, 20);
    EXPECT_EQ(askOverSocket(h, IPCVerb::kickstart, "com.l.loaded"),
              "invalidState job is held (nativeLoaded); enable it with force to release");
    EXPECT_EQ(
        askOverSocket(h, IPCVerb::enable, "com.l.loaded"),
        "nativeLoaded native launchd job com.l.loaded is loaded; enabling would run it twice (pass force to "
        "override)");
    h.advance(600);
    EXPECT_EQ(launchedLabels(h).size(), 3u);
    EXPECT_EQ(h.daemon().health().notices().list().size(), 1u);

    // With force: released without asking launchd, and started at load.
    const int asked = launchd.queries();
    EXPECT_EQ(askOverSocket(h, IPCVerb::enable, "com.l.loaded", true),
              R"({"changed":true,"enabled":true,"label":"com.l.loaded"})");
    EXPECT_EQ(launchd.queries(), asked);
    EXPECT_FALSE(jobs.at("com.l.loaded").gate.has_value());
    EXPECT_TRUE(jobs.at("com.l.loaded").forcedEnable);
    EXPECT_TRUE(h.log().contains("job.gate.released forced=true label=com.l.loaded"));
    h.advance(1);
    EXPECT_EQ(launchedLabels(h).size(), 4u);
    EXPECT_EQ(jobs.at("com.l.loaded").book.run->trigger, RunTrigger::atStart);
}

TEST(DaemonLaunchdTest, TheMigrationLedgerOnDiskDecidesWhichLoadedLabelsAreHeld) {
    DaemonHarness h;
    FakeLaunchd launchd;
    launchd.install(h);
    launchd.user = std::set<std::string>{"com.l.cut", "com.l.twice", "com.l.loaded"};
    h.writeJob("com.l.cut", imported("com.l.cut"));
    h.writeJob("com.l.twice", imported("com.l.twice"));
    h.writeJob("com.l.loaded", imported("com.l.loaded"));
    writeMigrationLedger(h, {{"com.l.cut", "cutover"}, {"com.l.twice", "retired"}});
    h.start();
    h.advance(1);
    const auto& jobs = h.daemon().jobs();
    EXPECT_FALSE(jobs.at("com.l.cut").gate.has_value());
    EXPECT_FALSE(jobs.at("com.l.twice").gate.has_value());
    EXPECT_EQ(jobs.at("com.l.loaded").gate, std::optional<JobGate>(JobGate::nativeLoaded));
}

// One owned-labels write reads migration-ledger.json once, however many
// imported jobs it lists without a record there.
TEST(DaemonLaunchdTest, AnOwnedLabelsWriteReadsTheMigrationLedgerOnce) {
    DaemonHarness h;
    FakeLaunchd launchd;
    launchd.install(h);
    const std::vector<std::string> labels = {"com.l.a", "com.l.b", "com.l.c", "com.l.d", "com.l.e"};
    for (const auto& label : labels) {
        h.writeJob(label, R"("enabled":false,"origin":{"importedFrom":"/Users/o/Library/LaunchAgents/)" +
                              label + R"(.plist"},"triggers":{"atStart":true})");
    }
    writeMigrationLedger(h, {{"com.l.a", "shadow"}});
    h.start();
    h.advance(1);

    const std::string ledger = h.supportDir() + "/migration-ledger.json";
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, ledger.c_str(), IN_OPEN), 0);
    test::writeFile(h.supportDir() + "/owned-labels.json", "stale");  // so the write is not skipped
    h.daemon().externalPlists().writeOwnedLabels();
    const int opens = test::opensSeen(watch);
    ::close(watch);
    EXPECT_EQ(opens, 1);

    const auto owned = OwnedLabelsFile::parse(test::readFile(h.supportDir() + "/owned-labels.json"));
    ASSERT_TRUE(owned);
    ASSERT_EQ(owned->labels.size(), labels.size());
    EXPECT_EQ(owned->labels[0].state, OwnedLabelState::shadow);
    for (std::size_t i = 1; i < labels.size(); ++i) {
        EXPECT_EQ(owned->labels[i].state, OwnedLabelState::imported) << labels[i];
    }
}

TEST(DaemonLaunchdTest, UnreadableLaunchdHoldsAndIsAskedAgainWithADoublingDelay) {
    DaemonHarness h;
    FakeLaunchd launchd;
    launchd.install(h);
    launchd.user = std::nullopt;
    h.writeJob("com.u.job", imported("com.u.job"));
    h.start();
    h.advance(1);
    const auto& entry = h.daemon().jobs().at("com.u.job");
    EXPECT_EQ(entry.gate, std::optional<JobGate>(JobGate::launchdUnobserved));
    EXPECT_TRUE(h.log().contains(
        "message=\"could not read launchd state at start; enable with force to run it anyway\""));
    ASSERT_EQ(h.daemon().health().notices().list().size(), 1u);
    EXPECT_EQ(h.daemon().health().notices().list().front().kind, "heldLaunchdUnobserved");
    EXPECT_FALSE(h.daemon().health().notices().list().front().wasLoaded);
    EXPECT_EQ(launchd.queries(), 1);

    // Retries after 30 s, then 60 s, while launchd stays unreadable.
    h.advance(28);
    EXPECT_EQ(launchd.queries(), 1);
    h.advance(1);
    EXPECT_EQ(launchd.queries(), 2);
    EXPECT_EQ(h.daemon().launchd().retryDelay(), 60);
    h.advance(59);
    EXPECT_EQ(launchd.queries(), 2);
    h.advance(1);
    EXPECT_EQ(launchd.queries(), 3);
    EXPECT_EQ(h.launcher().launches(), 0u);
    EXPECT_EQ(h.daemon().health().notices().list().size(), 1u);

    // Readable and without the label: released and started once, at load.
    launchd.setUser(std::set<std::string>{});
    h.advance(120);
    EXPECT_EQ(launchd.queries(), 4);
    EXPECT_FALSE(entry.gate.has_value());
    EXPECT_EQ(h.daemon().launchd().retryDelay(), 0);
    EXPECT_TRUE(h.log().contains(
        "job.gate.released forced=false label=com.u.job reason=\"launchd readable, label not loaded\""));
    ASSERT_EQ(h.launcher().launches(), 1u);
    EXPECT_EQ(entry.book.run->trigger, RunTrigger::atStart);
    h.advance(1000);
    EXPECT_EQ(launchd.queries(), 4);
}

// The retry asks launchd outside the daemon's executor; whatever the owner
// did meanwhile wins over the answer: each label is looked at again.
TEST(DaemonLaunchdTest, GateRetryLooksAgainAtEveryLabelAfterAskingLaunchd) {
    DaemonHarness h;
    FakeLaunchd launchd;
    launchd.install(h);
    launchd.user = std::nullopt;
    h.writeJob("com.u.disabled", imported("com.u.disabled"));
    h.writeJob("com.u.forced", imported("com.u.forced"));
    h.writeJob("com.u.held", imported("com.u.held"));
    h.start();
    h.advance(1);
    for (const char* label : {"com.u.disabled", "com.u.forced", "com.u.held"}) {
        ASSERT_EQ(h.daemon().jobs().at(label).gate, std::optional<JobGate>(JobGate::launchdUnobserved))
            << label;
    }

    // The retry's question hangs until the owner has acted.
    std::atomic<bool> asked{false};
    std::atomic<bool> answer{false};
    launchd.setUser(std::set<std::string>{});
    launchd.block = [&] {
        asked = true;
        h.parkWhile([&] { return !answer.load(); });
    };
    h.advance(30);
    ASSERT_TRUE(asked.load());
    EXPECT_EQ(askOverSocket(h, IPCVerb::disable, "com.u.disabled"),
              R"({"changed":true,"enabled":false,"label":"com.u.disabled"})");
    EXPECT_EQ(askOverSocket(h, IPCVerb::enable, "com.u.forced", true),
              R"({"changed":true,"enabled":true,"label":"com.u.forced"})");
    const auto launchesBefore = launchedLabels(h);
    EXPECT_EQ(launchesBefore, std::vector<std::string>{"com.u.forced"});

    answer = true;
    ASSERT_TRUE(
        h.settleUntil([&] { return launchd.queries() == 2 && h.daemon().launchd().retryDelay() == 0; }));
    h.advance(1);
    EXPECT_FALSE(h.log().contains("job.gate.released forced=false label=com.u.disabled"));
    EXPECT_FALSE(h.log().contains("job.gate.released forced=false label=com.u.forced"));
    EXPECT_TRUE(h.log().contains("job.gate.released forced=false label=com.u.held"));
    EXPECT_EQ(launchedLabels(h), (std::vector<std::string>{"com.u.forced", "com.u.held"}));
    EXPECT_FALSE(h.daemon().jobs().at("com.u.disabled").def.enabled);
}

TEST(DaemonLaunchdTest, RootCandidatesAreAskedInTheSystemDomainOnly) {
    DaemonHarness h;
    FakeLaunchd launchd;
    launchd.install(h);
    struct AnsweringHelper final : RootHelperClient {
        HelperExchangeResult send(const HelperRequest& request) override {
            return {HelperResponse::success(request.id, JSONValue::object({}))};
        }
    };
    h.deps().rootHelper = std::make_shared<AnsweringHelper>();
    launchd.system = {{"com.r.loaded", true}, {"com.r.unknown", std::nullopt}};
    h.writeJob("com.r.loaded",
               imported("com.r.loaded", R"("triggers":{"atStart":true},"policy":{"runAs":"root"})"));
    h.writeJob("com.r.unknown",
               imported("com.r.unknown", R"("triggers":{"atStart":true},"policy":{"runAs":"root"})"));
    h.writeJob("com.r.keep",
               imported("com.r.keep", R"("triggers":{"keepAlive":"always"},"policy":{"runAs":"root"})"));
    h.start();
    const auto& jobs = h.daemon().jobs();
    EXPECT_EQ(launchd.queries(), 0);
    EXPECT_EQ(jobs.at("com.r.loaded").gate, std::optional<JobGate>(JobGate::nativeLoaded));
    EXPECT_TRUE(
        h.log().contains("native launchd daemon com.r.loaded is loaded; it was enabled in its file but would "
                         "run twice (enable with force to override)"));
    EXPECT_EQ(jobs.at("com.r.unknown").gate, std::optional<JobGate>(JobGate::launchdUnobserved));
    EXPECT_TRUE(
        h.log().contains("could not read launchd system state at start; enable with force to run it anyway"));
    // A root job with keep-alive cannot run here, so it is not asked about.
    EXPECT_FALSE(jobs.at("com.r.keep").gate.has_value());
    EXPECT_EQ(launchd.systemQueries, 2);
}

TEST(DaemonLaunchdTest, ANewImportedJobWaitsAtCheckingUntilLaunchdAnswers) {
    DaemonHarness h;
    FakeLaunchd launchd;
    launchd.install(h);
    launchd.user = std::set<std::string>{"com.n.loaded"};
    h.start();
    h.writeJob("com.n.loaded", imported("com.n.loaded"));
    h.writeJob("com.n.free", imported("com.n.free"));
    h.daemon().jobs().reload(false);
    h.settle();
    h.advance(1);
    const auto& jobs = h.daemon().jobs();
    EXPECT_EQ(jobs.at("com.n.loaded").gate, std::optional<JobGate>(JobGate::nativeLoaded));
    EXPECT_TRUE(
        h.log().contains("message=\"native launchd job com.n.loaded is loaded; enabling would run it twice "
                         "(pass force to override)\""));
    EXPECT_FALSE(jobs.at("com.n.free").gate.has_value());
    EXPECT_EQ(launchedLabels(h), std::vector<std::string>{"com.n.free"});

    // Disabling clears the gate; enabling again checks launchd first.
    EXPECT_EQ(askOverSocket(h, IPCVerb::disable, "com.n.loaded"),
              R"({"changed":true,"enabled":false,"label":"com.n.loaded"})");
    EXPECT_FALSE(jobs.at("com.n.loaded").gate.has_value());
    launchd.setUser(std::set<std::string>{});
    EXPECT_EQ(askOverSocket(h, IPCVerb::enable, "com.n.loaded"),
              R"({"changed":true,"enabled":true,"label":"com.n.loaded"})");
    h.advance(1);
    EXPECT_FALSE(jobs.at("com.n.loaded").gate.has_value());
    EXPECT_EQ(launchedLabels(h), (std::vector<std::string>{"com.n.free", "com.n.loaded"}));
}

}  // namespace
}  // namespace marnow
