// The daemon and the launchd property lists outside the runner: baseline,
// detection, the pending list, absorption with its retries, and
// owned-labels.json, on virtual time with fake watchers.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "MarnowPlatform/fs/VolumeCalls.hpp"
#include "MarnowPlatform/util/BlockingPool.hpp"
#include "core/absorption/OwnedLabelsFile.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/platform/daemon/DaemonHarness.hpp"
#include "tests/platform/daemon/DaemonSocket.hpp"
#include "tests/platform/daemon/DeadVolume.hpp"
#include "tests/support/BinaryPlist.hpp"

namespace marnow {
namespace {

class ExternalPlistsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = h.config().home;
        agents_ = home_ + "/Library/LaunchAgents";
        systemAgents_ = home_ + "/SystemAgents";
        daemons_ = home_ + "/LaunchDaemons";
        for (const std::string& folder : {home_ + "/Library", agents_, systemAgents_, daemons_}) {
            ::mkdir(folder.c_str(), 0700);
        }
        h.config().agentsDir = agents_;
        h.config().systemAgentsDir = systemAgents_;
        h.config().daemonsDir = daemons_;
        h.config().detectExternalPlists = true;
        h.config().home = home_;
        h.deps().loadedLabels = [this]() -> std::optional<std::set<std::string>> {
            std::unique_lock lock(mutex_);
            ++queries_;
            changed_.notify_all();
            released_.wait(lock, [this] { return !blocked_; });
            return loaded_;
        };
    }
    void TearDown() override {
        release();
        decodes_->hold = false;
    }

    std::string plist(const std::string& label, const std::string& keys = "") const {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" + label +
               "</string><key>ProgramArguments</key><array><string>" + home_ + "/bin/tool</string></array>" +
               keys + "</dict></plist>\n";
    }
    std::string put(const std::string& folder, const std::string& name, const std::string& bytes) {
        test::writeFile(folder + "/" + name, bytes);
        return folder + "/" + name;
    }
    // A batch of file names from the folder's watcher.
    void feed(const std::string& folder, std::vector<std::string> names) {
        for (const auto& watch : h.watchers().folderWatchers()) {
            if (watch.folder == folder) {
                watch.feed.yield(JobsReloadEvent{std::move(names)});
                return;
            }
        }
        ADD_FAILURE() << "no watcher for " << folder;
    }
    // The same, handled to the end.
    void batch(const std::string& folder, std::vector<std::string> names) {
        const std::size_t before = handled();
        feed(folder, std::move(names));
        EXPECT_TRUE(h.settleUntil([&] { return handled() > before; })) << folder;
        h.settle();
    }
    std::size_t handled() { return h.daemon().externalPlists().batchesHandled(); }
    std::vector<AbsorbedNotice> notices(const std::string& kind) {
        std::vector<AbsorbedNotice> out;
        for (const auto& n : h.daemon().health().notices().list()) {
            if (n.kind == kind) {
                out.push_back(n);
            }
        }
        return out;
    }
    std::size_t logged(std::string_view event) {
        std::size_t count = 0;
        for (const std::string& line : h.log().messages()) {
            count += line.find(event) != std::string::npos ? 1 : 0;
        }
        return count;
    }
    std::string jobPath(const std::string& label) const {
        return h.supportDir() + "/jobs/" + label + ".json";
    }
    void block() {
        std::lock_guard lock(mutex_);
        blocked_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            blocked_ = false;
        }
        released_.notify_all();
    }
    int queries() {
        std::lock_guard lock(mutex_);
        return queries_;
    }
    void start() { h.start(); }

    // What the daemon decodes, by path; while `hold` is set (for at most a
    // few seconds), a decode waits off the executor, counted as
    // parked so that the harness does not wait for it.
    struct Decodes {
        std::mutex mutex;
        std::map<std::string, int> count;
        std::atomic<bool> hold{false};
        std::atomic<int> waiting{0};
    };
    void watchDecodes() {
        h.create();
        h.daemon().externalPlists().setDecoder([this, decodes = decodes_](const std::string& path,
                                                                          std::string_view bytes) {
            {
                const std::lock_guard lock(decodes->mutex);
                ++decodes->count[path];
            }
            if (decodes->hold) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                ++decodes->waiting;
                h.parkWhile([&] { return decodes->hold.load() && std::chrono::steady_clock::now() < until; });
                --decodes->waiting;
            }
            return ExternalPlistReader::labelOf(bytes);
        });
    }
    // Lets held decodes go on, and waits until what they lead to is done.
    void letGo() {
        decodes_->hold = false;
        ASSERT_TRUE(h.settleUntil([&] { return decodes_->waiting.load() == 0; }));
        h.settle();
    }
    std::map<std::string, int> decoded() {
        const std::lock_guard lock(decodes_->mutex);
        return decodes_->count;
    }
    bool healthy() {
        const auto health = json::parse(test::askOverSocket(h, IPCVerb::health));
        return health.ok() && health.value().find("ok") != nullptr &&
               *health.value().find("ok") == JSONValue(true);
    }

    test::DaemonHarness h;
    std::string home_;
    std::string agents_;
    std::string systemAgents_;
    std::string daemons_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::condition_variable changed_;
    bool blocked_ = false;
    int queries_ = 0;
    std::optional<std::set<std::string>> loaded_ = std::set<std::string>{};
    std::shared_ptr<Decodes> decodes_ = std::make_shared<Decodes>();
};

TEST_F(ExternalPlistsTest, DetectionAgainstTheBaseline) {
    const std::string a = plist("org.example.tool");
    const std::string b = plist("org.example.tool", "<key>RunAtLoad</key><true/>");
    const std::string path = put(agents_, "org.example.tool.plist", a);
    put(agents_, "com.tandry.quillon.agent.plist", plist("com.tandry.quillon.agent"));
    start();
    EXPECT_EQ(h.daemon().externalPlists().baseline().size(), 1u);

    batch(agents_, {"org.example.tool.plist"});  // rewritten unchanged
    EXPECT_TRUE(notices("detectedPlist").empty());
    put(agents_, "org.example.tool.plist", b);
    batch(agents_, {"org.example.tool.plist"});
    batch(agents_, {"org.example.tool.plist"});  // the same new bytes again
    ASSERT_EQ(notices("detectedPlist").size(), 1u);
    const AbsorbedNotice n = notices("detectedPlist")[0];
    EXPECT_EQ(n.label, "org.example.tool");
    EXPECT_EQ(n.plist, path);
    EXPECT_FALSE(n.system);
    EXPECT_FALSE(n.wasLoaded);
    EXPECT_EQ(n.sha256, LedgerHash::sha256Hex(b));
    EXPECT_EQ(n.detail, "new or modified external launchd plist at " + path +
                            " (left untouched; import with '" + "marnowctl import " + path +
                            "' to manage here)");
    put(agents_, "org.example.tool.plist", a);  // back to the start-time bytes
    batch(agents_, {"org.example.tool.plist"});
    EXPECT_EQ(notices("detectedPlist").size(), 2u);

    // Deleted and made again with the same bytes: noticed already, no notice.
    ::unlink(path.c_str());
    batch(agents_, {"org.example.tool.plist"});
    EXPECT_FALSE(h.daemon().externalPlists().baseline().contains(path));
    put(agents_, "org.example.tool.plist", a);
    batch(agents_, {"org.example.tool.plist"});
    EXPECT_EQ(notices("detectedPlist").size(), 2u);

    // The daemon's own label, a list without a Label and an owned label in
    // the system agents folder: the last only detected, never absorbed.
    put(agents_, "com.tandry.quillon.agent.plist", plist("com.tandry.quillon.agent", "<key>X</key><true/>"));
    put(agents_, "nolabel.plist", "<plist version=\"1.0\"><dict/></plist>");
    put(systemAgents_, "com.tandry.s.plist", plist("com.tandry.s"));
    batch(agents_, {"com.tandry.quillon.agent.plist", "nolabel.plist"});
    batch(systemAgents_, {"com.tandry.s.plist"});
    EXPECT_EQ(notices("detectedPlist").size(), 3u);
    EXPECT_EQ(notices("detectedPlist").back().label, "com.tandry.s");
    EXPECT_TRUE(notices("detectedPlist").back().system);
    EXPECT_FALSE(test::exists(jobPath("com.tandry.s")));
    EXPECT_FALSE(test::exists(jobPath("com.tandry.quillon.agent")));
}

TEST_F(ExternalPlistsTest, DetectionOffLeavesTheBaseline) {
    test::writeFile(h.supportDir() + "/settings.json", R"({"detectExternalPlists": false})");
    put(agents_, "org.example.tool.plist", plist("org.example.tool"));
    start();
    const auto baseline = h.daemon().externalPlists().baseline();
    put(agents_, "org.example.tool.plist", plist("org.example.tool", "<key>RunAtLoad</key><true/>"));
    batch(agents_, {"org.example.tool.plist"});
    EXPECT_TRUE(notices("detectedPlist").empty());
    EXPECT_EQ(h.daemon().externalPlists().baseline(), baseline);
}

TEST_F(ExternalPlistsTest, AnOwnedPlistIsAbsorbedDisabledAndUnapproved) {
    put(agents_, "com.owner.early.plist", plist("com.owner.early"));
    start();
    // Present at start: pending, neither absorbed nor noticed.
    ASSERT_EQ(h.daemon().externalPlists().pending().size(), 1u);
    EXPECT_EQ(h.daemon().externalPlists().pending()[0],
              (PendingPlist{"com.owner.early", agents_ + "/com.owner.early.plist", false}));
    IPCRequest absorbed;
    absorbed.id = "t";
    absorbed.verb = IPCVerb::absorbed;
    EXPECT_EQ(
        json::canonical(*h.ask(absorbed).result->find("pending")),
        R"([{"label":"com.owner.early","plist":")" + agents_ + R"(/com.owner.early.plist","system":false}])");

    loaded_ = std::set<std::string>{"com.owner.job"};
    const std::string path = put(agents_, "com.owner.job.plist",
                                 plist("com.owner.job",
                                       "<key>EnvironmentVariables</key><dict><key>B_TOKEN</key>"
                                       "<string>x</string><key>A_TOKEN</key><string>y</string>"
                                       "</dict>"));
    batch(agents_, {"com.owner.job.plist"});
    ASSERT_TRUE(test::exists(jobPath("com.owner.job")));
    const JobDefinition job = JobDefinition::decode(test::readFile(jobPath("com.owner.job")));
    EXPECT_FALSE(job.enabled);  // loaded, yet written disabled
    EXPECT_EQ(job.origin->importedFrom, path);
    const std::string ledgerPath = h.supportDir() + "/ledger.json";
    EXPECT_TRUE(!test::exists(ledgerPath) ||
                test::readFile(ledgerPath).find("com.owner.job") == std::string::npos);
    ASSERT_EQ(notices("absorbed").size(), 1u);
    EXPECT_TRUE(notices("absorbed")[0].wasLoaded);
    EXPECT_EQ(notices("absorbed")[0].detail, "secrets moved to keychain references: A_TOKEN,B_TOKEN");
    EXPECT_FALSE(notices("absorbed")[0].sha256);
    EXPECT_EQ(queries(), 1);
    EXPECT_TRUE(h.log().contains("absorb.imported"));

    // Not approved: not in owned-labels.json; once approved it is.
    EXPECT_TRUE(OwnedLabelsFile::ownedLabels(test::readFile(h.supportDir() + "/owned-labels.json")).empty());
    h.approve("com.owner.job", test::readFile(jobPath("com.owner.job")));
    h.daemon().jobs().reload(false);
    const auto owned = OwnedLabelsFile::parse(test::readFile(h.supportDir() + "/owned-labels.json"));
    ASSERT_TRUE(owned);
    ASSERT_EQ(owned->labels.size(), 1u);
    EXPECT_EQ(owned->labels[0], (OwnedLabelEntry{"com.owner.job", OwnedLabelState::imported, path}));
    EXPECT_EQ(owned->ownerBundleId, "com.tandry.quillon");

    // A changed list whose label has a job: nothing (no readopt policy).
    put(agents_, "com.owner.job.plist", plist("com.owner.job", "<key>RunAtLoad</key><true/>"));
    batch(agents_, {"com.owner.job.plist"});
    EXPECT_EQ(notices("absorbed").size(), 1u);
    EXPECT_TRUE(notices("recreated").empty());
}

TEST_F(ExternalPlistsTest, KeptNativeRejectedAndRecreated) {
    start();
    put(daemons_, "com.tandry.d.plist", plist("com.tandry.d", "<key>Sockets</key><dict/>"));
    batch(daemons_, {"com.tandry.d.plist"});
    ASSERT_EQ(notices("keptNative").size(), 1u);
    EXPECT_EQ(notices("keptNative")[0].detail, "unsupported launchd key: Sockets");
    EXPECT_TRUE(notices("keptNative")[0].system);
    const JobDefinition daemon = JobDefinition::decode(test::readFile(jobPath("com.tandry.d")));
    EXPECT_EQ(daemon.policy.runAs, RunAs::root);
    EXPECT_FALSE(daemon.enabled);

    // Three validation errors, one notice naming all three.
    put(agents_, "com.owner.bad.plist",
        plist("com.owner.bad",
              "<key>StartInterval</key><integer>0</integer><key>Nice</key><integer>99</integer>"
              "<key>ThrottleInterval</key><integer>-1</integer>"));
    batch(agents_, {"com.owner.bad.plist"});
    ASSERT_EQ(notices("rejected").size(), 1u);
    EXPECT_EQ(notices("rejected")[0].detail,
              "triggers.interval: must be > 0 seconds; limits.nice: 99 is outside -20...20; "
              "limits.throttleSeconds: must be >= 0");
    EXPECT_FALSE(test::exists(jobPath("com.owner.bad")));

    // A job that asks to be readopted: one notice per new content.
    h.writeJob("com.anthropic.claude-symlink-updater",
               R"("triggers":{"manual":true},"policy":{"readoptOnRecreate":true})");
    h.daemon().jobs().reload(false);
    put(agents_, "updater.plist", plist("com.anthropic.claude-symlink-updater"));
    batch(agents_, {"updater.plist"});
    batch(agents_, {"updater.plist"});
    ASSERT_EQ(notices("recreated").size(), 1u);
    EXPECT_EQ(notices("recreated")[0].detail,
              "native plist recreated; both the native job and the runner's copy may run until migration");
}

TEST_F(ExternalPlistsTest, ABusyLedgerIsRetriedThenGivenUp) {
    start();
    test::HeldFlock lock(h.supportDir() + "/ledger.lock");
    put(agents_, "com.owner.busy.plist", plist("com.owner.busy"));
    batch(agents_, {"com.owner.busy.plist"});
    EXPECT_EQ(logged("absorb.busy"), 1u);
    for (int i = 0; i < 45; ++i) {
        h.advance(0.25);
    }
    EXPECT_EQ(logged("absorb.busy"), 41u);
    EXPECT_EQ(queries(), 1);  // retries reuse the first answer
    ASSERT_EQ(notices("absorbGaveUp").size(), 1u);
    EXPECT_EQ(
        notices("absorbGaveUp")[0].detail,
        "the plist could not be imported: the hash ledger stayed locked by another writer for 40 attempts. "
        "It stays a pending plist; touch it or reload to try again");
    EXPECT_FALSE(test::exists(jobPath("com.owner.busy")));
    EXPECT_EQ(h.daemon().externalPlists().pending().size(), 1u);

    // Free again: the next change imports it (it stays pending until the
    // owner approves it and it joins the job set).
    lock.release();
    batch(agents_, {"com.owner.busy.plist"});
    EXPECT_TRUE(test::exists(jobPath("com.owner.busy")));
    EXPECT_EQ(notices("absorbed").size(), 1u);
    h.approve("com.owner.busy", test::readFile(jobPath("com.owner.busy")));
    h.daemon().jobs().reload(false);
    h.daemon().externalPlists().detect();
    h.settle();
    EXPECT_TRUE(h.daemon().externalPlists().pending().empty());
}

TEST_F(ExternalPlistsTest, WhileLaunchdIsAskedNothingIsImportedTwiceOrUnderAChangedLabel) {
    start();
    put(agents_, "com.tandry.twice.plist", plist("com.tandry.twice"));
    put(daemons_, "com.tandry.twice.plist", plist("com.tandry.twice"));
    block();
    feed(agents_, {"com.tandry.twice.plist"});
    ASSERT_TRUE(h.settleUntil([&] { return queries() == 1; }));
    // The same label from another folder while the first waits: dropped.
    batch(daemons_, {"com.tandry.twice.plist"});
    EXPECT_EQ(queries(), 1);
    release();
    ASSERT_TRUE(h.settleUntil([&] { return test::exists(jobPath("com.tandry.twice")); }));
    h.settle();
    EXPECT_EQ(notices("absorbed").size(), 1u);
    EXPECT_EQ(JobDefinition::decode(test::readFile(jobPath("com.tandry.twice"))).policy.runAs, RunAs::user);

    // The list takes another label while launchd is asked: neither is
    // imported by that attempt.
    put(agents_, "com.owner.moving.plist", plist("com.owner.moving"));
    block();
    const std::size_t before = handled();
    feed(agents_, {"com.owner.moving.plist"});
    ASSERT_TRUE(h.settleUntil([&] { return queries() == 2; }));
    put(agents_, "com.owner.moving.plist", plist("com.owner.moved"));
    release();
    ASSERT_TRUE(h.settleUntil([&] { return handled() > before; }));
    EXPECT_FALSE(test::exists(jobPath("com.owner.moving")));
    EXPECT_FALSE(test::exists(jobPath("com.owner.moved")));
}

TEST_F(ExternalPlistsTest, OwnedLabelsFileIsWrittenOnlyWhenItChanges) {
    const std::string file = h.supportDir() + "/owned-labels.json";
    h.writeJob("com.owner.a", R"("triggers":{"manual":true},"origin":{"importedFrom":"/p/a.plist"})");
    h.writeJob(
        "com.owner.native",
        R"("triggers":{"manual":true},"origin":{"importedFrom":"/p/n.plist"},"policy":{"keepNative":"x"})");
    h.writeJob("com.owner.relative", R"("triggers":{"manual":true},"origin":{"importedFrom":"p.plist"})");
    h.writeJob("com.owner.plain", R"("triggers":{"manual":true})");
    start();
    const auto first = OwnedLabelsFile::parse(test::readFile(file));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->labels,
              (std::vector<OwnedLabelEntry>{{"com.owner.a", OwnedLabelState::imported, "/p/a.plist"}}));
    EXPECT_EQ(logged("owned.labels.written"), 1u);

    h.advance(5);
    h.daemon().externalPlists().writeOwnedLabels();  // only the time would change
    EXPECT_EQ(test::readFile(file), first->encoded());
    EXPECT_EQ(logged("owned.labels.written"), 1u);

    test::writeFile(file, OwnedLabelsFile("org.other", h.now(), first->labels).encoded());
    h.daemon().externalPlists().writeOwnedLabels();
    EXPECT_EQ(OwnedLabelsFile::parse(test::readFile(file))->ownerBundleId, "com.tandry.quillon");
    test::writeFile(file, "garbage");
    h.daemon().externalPlists().writeOwnedLabels();
    EXPECT_TRUE(OwnedLabelsFile::parse(test::readFile(file)));
    EXPECT_EQ(logged("owned.labels.written"), 3u);
}

// Lists under owned labels that would expand without bound: about 1 MB that
// would hold half a terabyte (19 nested arrays, each holding its child twice,
// over a 1 MB string), about 200 bytes that hold 823,543 values (7 arrays,
// each holding the one below 7 times, over one true) and 7 KB that hold a
// million; in the agents folder at start and dropped in later: the daemon
// starts, answers health over its socket and runs its job; each list is
// passed over like any unreadable one, never pending, noticed or absorbed.
TEST_F(ExternalPlistsTest, AListThatWouldExpandWithoutBoundIsPassedOver) {
    const std::vector<std::pair<std::string, std::string>> bombs{
        {"bomb", test::plistBomb(19, 1'000'000, "com.owner.bomb")},
        {"values", test::plistValueBomb(7, 7, "com.owner.values")},
        {"wide", test::plistWideBomb(1000, 1000, "com.owner.wide")},
    };
    std::vector<std::string> atStart;
    for (const auto& [name, bytes] : bombs) {
        ASSERT_LE(bytes.size(), PlistImporter::maxPlistBytes);
        atStart.push_back(put(agents_, "com.owner." + name + ".plist", bytes));
    }
    put(agents_, "org.example.tool.plist", plist("org.example.tool"));
    h.writeJob("com.t.job", R"("enabled":true,"triggers":{"atStart":true})");
    start();
    ASSERT_EQ(h.launcher().launches(), 1u);
    EXPECT_EQ(h.launcher().requests()[0].label, "com.t.job");
    EXPECT_TRUE(healthy());
    EXPECT_EQ(h.daemon().externalPlists().baseline().size(), 1u) << "the readable list was scanned";
    for (const std::string& path : atStart) {
        EXPECT_FALSE(h.daemon().externalPlists().baseline().contains(path)) << path;
    }
    EXPECT_TRUE(h.daemon().externalPlists().pending().empty());

    std::vector<std::string> names;
    for (const auto& [name, bytes] : bombs) {
        put(agents_, "com.owner.later-" + name + ".plist", bytes);
        names.push_back("com.owner.later-" + name + ".plist");
        names.push_back("com.owner." + name + ".plist");
    }
    batch(agents_, names);
    EXPECT_TRUE(healthy());
    EXPECT_TRUE(h.daemon().externalPlists().pending().empty());
    EXPECT_TRUE(h.daemon().health().notices().list().empty());
    for (const auto& [name, bytes] : bombs) {
        EXPECT_FALSE(test::exists(jobPath("com.owner." + name))) << name;
    }
    EXPECT_EQ(queries(), 0) << "nothing was absorbed";
}

// The lists are decoded off the executor: while a decode is held, the
// daemon starts, runs its at-start job and answers; the baseline and the
// pending list come once the decode goes on. The same while a batch of a
// list dropped in later is decoded.
TEST_F(ExternalPlistsTest, DecodingNeverHoldsTheExecutor) {
    put(agents_, "org.example.tool.plist", plist("org.example.tool"));
    put(agents_, "com.owner.early.plist", plist("com.owner.early"));
    h.writeJob("com.t.job", R"("enabled":true,"triggers":{"atStart":true})");
    watchDecodes();
    decodes_->hold = true;
    start();
    EXPECT_TRUE(h.daemon().ready());
    EXPECT_EQ(decodes_->waiting.load(), 1);
    EXPECT_EQ(h.launcher().launches(), 1u);
    EXPECT_TRUE(healthy());
    EXPECT_FALSE(h.daemon().externalPlists().baselineTaken());
    EXPECT_TRUE(h.daemon().externalPlists().pending().empty());

    letGo();
    ASSERT_TRUE(h.daemon().externalPlists().baselineTaken());
    EXPECT_EQ(h.daemon().externalPlists().baseline().size(), 1u);
    EXPECT_EQ(h.daemon().externalPlists().pending(),
              (std::vector<PendingPlist>{{"com.owner.early", agents_ + "/com.owner.early.plist", false}}));

    decodes_->hold = true;
    put(agents_, "org.example.tool.plist", plist("org.example.tool", "<key>RunAtLoad</key><true/>"));
    const std::size_t before = handled();
    feed(agents_, {"org.example.tool.plist"});
    ASSERT_TRUE(h.settleUntil([&] { return decodes_->waiting.load() == 1; }));
    EXPECT_TRUE(healthy());
    EXPECT_EQ(handled(), before);
    letGo();
    EXPECT_EQ(handled(), before + 1);
    EXPECT_EQ(notices("detectedPlist").size(), 1u);
}

// A decode that does not finish within the time-out is given up: the start's
// baseline counts as taken (empty), a batch as handled, and both are logged;
// once decoding goes on again, batches are read as before.
TEST_F(ExternalPlistsTest, AReadThatDoesNotFinishInTimeIsGivenUp) {
    const double pastTheTimeOut = std::chrono::duration<double>(ExternalPlists::readTimeout).count() + 1;
    put(agents_, "org.example.tool.plist", plist("org.example.tool"));
    watchDecodes();
    decodes_->hold = true;
    start();
    h.advance(pastTheTimeOut);
    EXPECT_TRUE(h.daemon().externalPlists().baselineTaken());
    EXPECT_TRUE(h.daemon().externalPlists().baseline().empty());
    EXPECT_EQ(logged("plists.read.timeout"), 1u);
    EXPECT_TRUE(healthy());
    letGo();

    decodes_->hold = true;
    const std::size_t before = handled();
    feed(agents_, {"org.example.tool.plist"});
    ASSERT_TRUE(h.settleUntil([&] { return decodes_->waiting.load() == 1; }));
    h.advance(pastTheTimeOut);
    EXPECT_EQ(handled(), before + 1);
    EXPECT_EQ(logged("plists.read.timeout"), 2u);
    EXPECT_TRUE(notices("detectedPlist").empty());
    letGo();

    batch(agents_, {"org.example.tool.plist"});
    EXPECT_EQ(notices("detectedPlist").size(), 1u);
}

// A list whose file does not answer (a link into a volume that stopped
// answering) costs its one call, let go at the time-out, and holds up no
// other list: the batch that named it ends without it, a later owned list in
// the same folder (a link, followed like any list's) is absorbed, a changed
// list is detected and the pending list is made, each refusing it at once.
TEST_F(ExternalPlistsTest, AListThatDoesNotAnswerHoldsUpNoOtherList) {
    put(agents_, "org.example.tool.plist", plist("org.example.tool"));
    test::DeadVolume dead(h, agents_ + "/com.owner.held.plist");
    start();
    put(agents_, "com.owner.held.plist", plist("com.owner.held"));
    feed(agents_, {"com.owner.held.plist"});
    ASSERT_TRUE(h.settleUntil([&] { return dead.hanging() == 1; }));
    EXPECT_TRUE(healthy());

    ::mkdir((home_ + "/lists").c_str(), 0700);
    const std::string target = put(home_ + "/lists", "job.plist", plist("com.owner.job"));
    ASSERT_EQ(::symlink(target.c_str(), (agents_ + "/com.owner.job.plist").c_str()), 0);
    feed(agents_, {"com.owner.job.plist"});
    h.advance(h.config().pathCheckTimeout + 1);
    ASSERT_TRUE(h.settleUntil([&] { return test::exists(jobPath("com.owner.job")); }));
    h.settle();
    ASSERT_EQ(notices("absorbed").size(), 1u);
    EXPECT_EQ(notices("absorbed")[0].plist, agents_ + "/com.owner.job.plist");
    EXPECT_EQ(logged("plists.notAnswering"), 1u);

    put(agents_, "com.owner.later.plist", plist("com.owner.later"));
    put(agents_, "org.example.tool.plist", plist("org.example.tool", "<key>RunAtLoad</key><true/>"));
    batch(agents_, {"org.example.tool.plist", "com.owner.held.plist"});
    EXPECT_EQ(notices("detectedPlist").size(), 1u);
    std::set<std::string> pending;
    for (const PendingPlist& p : h.daemon().externalPlists().pending()) {
        pending.insert(p.label);
    }
    EXPECT_TRUE(pending.contains("com.owner.later"));
    EXPECT_FALSE(pending.contains("com.owner.held"));
    EXPECT_TRUE(healthy());
    EXPECT_EQ(dead.hanging(), 1) << "one call on the list, whatever looked at it since";
}

// An owned list whose program lies on a volume that does not answer: the
// import's look at the program is let go at the time-out and the list is
// absorbed, the program counted missing; a second such list is absorbed at
// once, without another call on the program.
TEST_F(ExternalPlistsTest, AnOwnedListWhoseProgramDoesNotAnswerIsAbsorbed) {
    test::DeadVolume dead(h, home_ + "/bin");
    start();
    put(agents_, "com.owner.one.plist", plist("com.owner.one"));
    feed(agents_, {"com.owner.one.plist"});
    ASSERT_TRUE(h.settleUntil([&] { return dead.hanging() == 1; }));
    h.advance(h.config().pathCheckTimeout + 1);
    ASSERT_TRUE(h.settleUntil([&] { return test::exists(jobPath("com.owner.one")); }));
    h.settle();
    put(agents_, "com.owner.two.plist", plist("com.owner.two"));
    batch(agents_, {"com.owner.two.plist"});
    EXPECT_TRUE(test::exists(jobPath("com.owner.two")));
    EXPECT_EQ(notices("absorbed").size(), 2u);
    EXPECT_EQ(dead.hanging(), 1);
}

// While a batch waits on a list that does not answer, a burst of batches and
// of looks at the folder leaves one batch and one look waiting behind the
// running ones, not one each: once the list is let go, a changed list that
// every batch named is read once by a batch and at most once by a look.
TEST_F(ExternalPlistsTest, ABurstWhileAListIsHeldLeavesOneScanWaiting) {
    const std::string tool = put(agents_, "org.example.tool.plist", plist("org.example.tool"));
    test::DeadVolume dead(h, agents_ + "/com.owner.held.plist");
    watchDecodes();
    start();
    ASSERT_EQ(decoded()[tool], 1);
    put(agents_, "com.owner.held.plist", plist("com.owner.held"));
    feed(agents_, {"com.owner.held.plist"});
    ASSERT_TRUE(h.settleUntil([&] { return dead.hanging() == 1; }));
    put(agents_, "org.example.tool.plist", plist("org.example.tool", "<key>RunAtLoad</key><true/>"));
    const std::size_t before = handled();
    for (int i = 0; i < 20; ++i) {
        feed(agents_, {"org.example.tool.plist"});
        h.daemon().externalPlists().detect();
    }
    h.settle();
    h.advance(h.config().pathCheckTimeout + 1);
    // A few rounds at most: where scans pile up behind the held list, every
    // settle() waits its full second for them.
    for (int i = 0; i < 10 && handled() < before + 21; ++i) {
        h.settle();
    }
    ASSERT_EQ(handled(), before + 21);
    EXPECT_LE(decoded()[tool], 3);
    EXPECT_EQ(notices("detectedPlist").size(), 1u);
    EXPECT_EQ(dead.hanging(), 1);
}

// The work of a batch let go at a list that does not answer reads no
// further list once that call returns: the lists after it were read by the
// batch's next round already.
TEST_F(ExternalPlistsTest, WorkLetGoReadsNoFurtherList) {
    test::DeadVolume dead(h, agents_ + "/com.owner.held.plist");
    watchDecodes();
    start();
    put(agents_, "com.owner.held.plist", plist("com.owner.held"));
    const std::string tool = put(agents_, "org.example.tool.plist", plist("org.example.tool"));
    const std::size_t before = handled();
    feed(agents_, {"com.owner.held.plist", "org.example.tool.plist"});
    ASSERT_TRUE(h.settleUntil([&] { return dead.hanging() == 1; }));
    h.advance(h.config().pathCheckTimeout + 1);
    ASSERT_TRUE(h.settleUntil([&] { return handled() == before + 1; }));
    h.settle();
    EXPECT_EQ(decoded()[tool], 1);
    EXPECT_EQ(notices("detectedPlist").size(), 1u);

    dead.revive();
    BlockingPool& pool = h.daemon().pools().volumes().pool();
    for (int i = 0; i < 10000 && pool.overdueThreads() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(pool.overdueThreads(), 0u) << "the work let go has returned";
    h.settle();
    EXPECT_EQ(decoded()[tool], 1);
}

// A step whose work waits for a thread of the volume calls is not given up,
// however long the other work there takes: its time-out runs from when it
// begins, so no second batch of the folder is handed over behind it, and a
// burst meanwhile waits merged into one batch.
TEST_F(ExternalPlistsTest, AStepThatWaitsForAThreadIsNotGivenUp) {
    const std::string tool = put(agents_, "org.example.tool.plist", plist("org.example.tool"));
    watchDecodes();
    start();
    ASSERT_EQ(decoded()[tool], 1);

    // Every thread of the volume calls busy with other work.
    VolumeCalls& volumes = h.daemon().pools().volumes();
    const std::size_t width = volumes.pool().width();
    auto busy = std::make_shared<std::atomic<bool>>(true);
    auto running = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < width; ++i) {
        volumes.hop<int>(
            [this, busy, running](VolumeCalls::Scope&) {
                ++*running;
                h.parkWhile([busy] { return busy->load(); });
                return 0;
            },
            [](HopResult<int>) {});
    }
    for (int i = 0; i < 10000 && running->load() < width; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(running->load(), width);
    // The batch's work waits for a thread meanwhile, as the busy work does:
    // counted as parked, so that settle() does not wait for it.
    std::thread queued([this, busy] { h.parkWhile([busy] { return busy->load(); }); });

    put(agents_, "org.example.tool.plist", plist("org.example.tool", "<key>RunAtLoad</key><true/>"));
    const std::size_t before = handled();
    for (int i = 0; i < 20; ++i) {
        feed(agents_, {"org.example.tool.plist"});
        h.settle();
    }
    h.advance(3 * std::chrono::duration<double>(ExternalPlists::readTimeout).count());
    EXPECT_EQ(handled(), before);
    EXPECT_EQ(logged("plists.read.timeout"), 0u);

    busy->store(false);
    queued.join();
    for (int i = 0; i < 10 && handled() < before + 20; ++i) {
        h.settle();
    }
    EXPECT_EQ(handled(), before + 20);
    EXPECT_EQ(logged("plists.read.timeout"), 0u);
    EXPECT_EQ(notices("detectedPlist").size(), 1u);
    EXPECT_EQ(decoded()[tool], 3) << "at start, by the first batch and by the merged ones";
}

// A list is decoded once per change: at start for the baseline and the
// pending list together, once for each batch that names it, and when a look
// at the folder finds its file changed; a look that finds it unchanged, as
// after every batch and every reload, decodes nothing.
TEST_F(ExternalPlistsTest, EachListIsDecodedOncePerChange) {
    const std::string tool = put(agents_, "org.example.tool.plist", plist("org.example.tool"));
    const std::string owned = put(agents_, "com.owner.early.plist", plist("com.owner.early"));
    const std::string values =
        put(agents_, "com.owner.values.plist", test::plistValueBomb(7, 7, "com.owner.values"));
    watchDecodes();
    start();
    EXPECT_EQ(decoded(), (std::map<std::string, int>{{tool, 1}, {owned, 1}, {values, 1}}));

    h.daemon().externalPlists().detect();
    h.settle();
    EXPECT_EQ(decoded(), (std::map<std::string, int>{{tool, 1}, {owned, 1}, {values, 1}}));

    put(agents_, "org.example.tool.plist", plist("org.example.tool", "<key>RunAtLoad</key><true/>"));
    batch(agents_, {"org.example.tool.plist"});
    EXPECT_EQ(decoded(), (std::map<std::string, int>{{tool, 2}, {owned, 1}, {values, 1}}));
    EXPECT_EQ(notices("detectedPlist").size(), 1u);

    // Changed without a batch (a watcher that missed it): found by the next
    // look, from its size and times.
    put(agents_, "com.owner.early.plist", plist("com.owner.renamed"));
    h.daemon().externalPlists().detect();
    h.settle();
    EXPECT_EQ(decoded(), (std::map<std::string, int>{{tool, 2}, {owned, 2}, {values, 1}}));
    EXPECT_EQ(h.daemon().externalPlists().pending(),
              (std::vector<PendingPlist>{{"com.owner.renamed", owned, false}}));

    // Gone and made again: read anew.
    ::unlink(values.c_str());
    h.daemon().externalPlists().detect();
    h.settle();
    put(agents_, "com.owner.values.plist", test::plistValueBomb(7, 7, "com.owner.values"));
    h.daemon().externalPlists().detect();
    h.settle();
    EXPECT_EQ(decoded(), (std::map<std::string, int>{{tool, 2}, {owned, 2}, {values, 2}}));
}

}  // namespace
}  // namespace marnow
