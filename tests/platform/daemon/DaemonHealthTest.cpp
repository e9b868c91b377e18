// health and absorbed through the real control server, and the Full Disk
// Access status that health reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <latch>
#include <thread>

#include "MarnowPlatform/daemon/FullDiskAccess.hpp"
#include "MarnowPlatform/keychain/LedgerKeyPin.hpp"
#include "MarnowPlatform/ledger/KeychainLedgerSigner.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/platform/control/ControlTestSupport.hpp"
#include "tests/platform/daemon/DaemonHarness.hpp"
#include "tests/platform/daemon/DaemonSocket.hpp"

namespace marnow {
namespace {

using test::DaemonHarness;

using test::keysOf;

// The result of one request over the daemon's socket, which must succeed.
JSONValue resultOverSocket(DaemonHarness& h, const std::string& verb) {
    const test::ExecutorThread executor(h.io());
    test::RawClient client(h.supportDir() + "/run/control.sock");
    EXPECT_TRUE(client.connected());
    client.send(R"({"id":"h","v":1,"verb":")" + verb + "\"}\n");
    const auto reply = client.readLine();
    auto response = IPCResponse::decode(reply.value_or(""));
    EXPECT_TRUE(response && response->ok()) << reply.value_or("");
    return response && response->result ? *response->result : JSONValue();
}

std::vector<std::string> alertsOf(const JSONValue& health) {
    std::vector<std::string> out;
    for (const auto& alert : health.find("alerts")->asArray()) {
        out.push_back(alert.asString());
    }
    return out;
}

void waitForFullDiskAccess(DaemonHarness& h) {
    for (int i = 0; i < 2000 && !h.daemon().health().fullDiskAccessCache(); ++i) {
        ::usleep(500);
        h.settle();
    }
}

TEST(DaemonHealthTest, HealthAndAbsorbedAnswerWithExactlyTheirKeys) {
    DaemonHarness h;
    h.deps().fullDiskAccess = [](const std::string&) { return FullDiskAccessStatus::granted; };
    h.writeJob("com.t.running", R"("enabled":true,"triggers":{"atStart":true})");
    h.writeJob("com.t.off", R"("enabled":false,"triggers":{"manual":true})");
    const auto unapprovedBytes =
        h.writeJob("com.t.new", R"("enabled":true,"triggers":{"manual":true})", /*approve=*/false);
    h.start();
    waitForFullDiskAccess(h);
    h.advance(90);
    h.stepWall(-3600);  // a wall-clock step does not change the uptime

    const auto health = resultOverSocket(h, "health");
    EXPECT_EQ(keysOf(health), (std::set<std::string>{"ok",
                                                     "pid",
                                                     "bootSessionID",
                                                     "uptimeSeconds",
                                                     "tick",
                                                     "jobs",
                                                     "enabled",
                                                     "running",
                                                     "invalid",
                                                     "watchdogSeconds",
                                                     "governorCap",
                                                     "fullDiskAccess",
                                                     "fullDiskAccessAgeSeconds",
                                                     "ledger",
                                                     "unapproved",
                                                     "unsignedLedgerEntries",
                                                     "droppedForcedEnable",
                                                     "ledgerKeyPin",
                                                     "launches",
                                                     "alerts",
                                                     "governor"}));
    EXPECT_EQ(json::canonical(*health.find("launches")), R"({"inFlight":[],"stalled":0})");
    const auto expect = [&](const char* key, const std::string& canonical) {
        EXPECT_EQ(json::canonical(*health.find(key)), canonical) << key;
    };
    expect("ok", "true");
    expect("pid", std::to_string(::getpid()));
    expect("bootSessionID", R"("test-boot")");
    expect("uptimeSeconds", "90");
    expect("jobs", "2");
    expect("enabled", "1");
    expect("running", "1");
    expect("invalid", "1");
    expect("watchdogSeconds", "0");
    expect("governorCap", "null");
    expect("fullDiskAccess", R"("granted")");
    expect("ledger", R"("ok")");
    expect("unapproved", "1");
    expect("unsignedLedgerEntries", "0");
    expect("droppedForcedEnable", "[]");
    expect("ledgerKeyPin", R"("notChecked")");
    expect("alerts", "[]");
    expect("governor", R"({"counted":1,"exempt":0,"queued":0})");
    EXPECT_GE(health.find("tick")->asInt(), 1);
    EXPECT_TRUE(health.find("fullDiskAccessAgeSeconds")->isInt());

    const auto absorbed = resultOverSocket(h, "absorbed");
    EXPECT_EQ(keysOf(absorbed), (std::set<std::string>{"absorbed", "pending", "unapproved"}));
    EXPECT_EQ(json::canonical(*absorbed.find("pending")), "[]");
    ASSERT_EQ(absorbed.find("unapproved")->asArray().size(), 1u);
    const auto& unapproved = absorbed.find("unapproved")->asArray()[0];
    EXPECT_EQ(keysOf(unapproved), (std::set<std::string>{"label", "sha256", "reason"}));
    EXPECT_EQ(unapproved.find("sha256")->asString(), LedgerHash::sha256Hex(unapprovedBytes));
    ASSERT_FALSE(absorbed.find("absorbed")->asArray().empty());
    for (const auto& notice : absorbed.find("absorbed")->asArray()) {
        EXPECT_EQ(keysOf(notice),
                  (std::set<std::string>{"label", "kind", "at", "plist", "system", "wasLoaded", "detail"}));
    }
}

TEST(DaemonHealthTest, AbsorbedListsNoticesInOrderAndUnapprovedFilesByLabel) {
    DaemonHarness h;
    h.start();
    EXPECT_EQ(json::canonical(resultOverSocket(h, "absorbed")),
              R"({"absorbed":[],"pending":[],"unapproved":[]})");
    h.writeJob("com.t.b", R"("enabled":true,"triggers":{"manual":true})", false);
    h.writeJob("com.t.a", R"("enabled":true,"triggers":{"manual":true})", false);
    h.daemon().jobs().reload(false);
    h.daemon().health().notices().append(
        AbsorbedNotice{"com.t.x", "custom", 5, "/p", true, true, std::nullopt, "abc"});

    const auto absorbed = resultOverSocket(h, "absorbed");
    const auto& unapproved = absorbed.find("unapproved")->asArray();
    ASSERT_EQ(unapproved.size(), 2u);
    EXPECT_EQ(unapproved[0].find("label")->asString(), "com.t.a");
    EXPECT_EQ(unapproved[1].find("label")->asString(), "com.t.b");
    const auto& notices = absorbed.find("absorbed")->asArray();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(
        json::canonical(notices.back()),
        R"({"at":5,"detail":null,"kind":"custom","label":"com.t.x","plist":"/p","system":true,"wasLoaded":true})");
}

TEST(DaemonHealthTest, AlertsTellTheOwnerWhatNeedsAttention) {
    const UnsafePermission unsafe{"/srv/x", 0777, 0, "writable by others", false};
    // The pin belongs to whoever runs the test (root in CI); only the pin of
    // another user needs root to make.
    const auto pinOwner = static_cast<std::uint32_t>(::geteuid());
    const auto pinned = [pinOwner](const std::string& pinText, bool foreignOwner) {
        return [pinText, foreignOwner, pinOwner](DaemonHarness& h) {
            const std::string dir = h.supportDir() + "/pins";
            ::mkdir(dir.c_str(), 0755);
            test::writeFile(dir + "/ledger-key.sha256", pinText, 0644);
            if (foreignOwner) {
                ASSERT_EQ(::chown((dir + "/ledger-key.sha256").c_str(), 65534, 65534), 0);
            }
            h.deps().ledgerSigner = std::make_shared<KeychainLedgerSigner>(
                [] { return std::optional<std::string>(std::string(32, 'q')); }, std::string("/x"),
                std::vector<std::string>{"/x"},
                LedgerKeyPin(dir + "/ledger-key.sha256", pinOwner, h.supportDir()));
        };
    };
    struct Case {
        std::string name;
        std::function<void(DaemonHarness&)> setUp;
        std::vector<std::string> alerts;
        double after = 0;
        bool needsRoot = false;
    };
    const std::vector<Case> cases{
        {"all well", [](DaemonHarness&) {}, {}},
        {"unsafe permissions",
         [unsafe](DaemonHarness& h) {
             h.deps().launchPermissions = [unsafe](const JobDefinition&, const std::string&,
                                                   const DaemonDependencies::Environment&) {
                 return std::optional<UnsafePermission>(unsafe);
             };
             h.writeJob("com.t.unsafe", R"("enabled":true,"triggers":{"atStart":true})");
         },
         {"unsafe permissions: 1 enabled job(s) not started - com.t.unsafe (" + unsafe.message() + ")"}},
        {"repeated failures",
         [](DaemonHarness& h) {
             ::mkdir((h.supportDir() + "/state").c_str(), 0700);
             const auto failed = [&](const std::string& label, bool enabled, RecordedExit exit,
                                     std::int64_t count) {
                 h.writeJob(label, enabled ? R"("enabled":true,"triggers":{"manual":true})"
                                           : R"("enabled":false,"triggers":{"manual":true})");
                 JobRuntimeState s(label, "idle", std::nullopt, std::nullopt, true, "test-boot", exit);
                 s.consecutiveFailures = count;
                 test::writeFile(h.supportDir() + "/state/" + label + ".json",
                                 json::write(s.toJSON(), json::kStateFileStyle));
             };
             failed("com.t.exits", true, RecordedExit(RecordedExit::Kind::status, 1, Date(1)), 3);
             failed("com.t.killed", true, RecordedExit(RecordedExit::Kind::signal, 9, Date(1)), 4);
             failed("com.t.lost", true, RecordedExit::unknown(Date(1)), 5);
             failed("com.t.twice", true, RecordedExit(RecordedExit::Kind::status, 1, Date(1)), 2);
             failed("com.t.off", false, RecordedExit(RecordedExit::Kind::status, 1, Date(1)), 9);
         },
         {"repeated failures: 3 enabled job(s) exited non-zero or by signal 3+ times in a row - com.t.exits "
          "(last "
          "exit: exit 1); com.t.killed (last exit: signal 9); com.t.lost (last exit: unknown)"}},
        {"launches stalled",
         [](DaemonHarness& h) {
             h.launcher().block();
             h.writeJob("com.t.b", R"("enabled":true,"triggers":{"atStart":true})");
             h.writeJob("com.t.a", R"("enabled":true,"triggers":{"atStart":true})");
         },
         {"launches stalled: 2 (com.t.a, com.t.b) - a log path or working directory is on a volume that is "
          "not "
          "answering"},
         31},
        {"network wait",
         [](DaemonHarness& h) {
             h.setNetwork(false);
             h.writeJob("com.t.net", R"("enabled":true,"triggers":{"atStart":true})");
         },
         {"waiting for the network at daemon start: 1 start(s) held, at most 290 s more"},
         10},
        {"network wait over", [](DaemonHarness& h) { h.setNetwork(false); }, {}, 301},
        {"force-enable from a ledger that is not sealed",
         [](DaemonHarness& h) {
             const std::string bytes =
                 h.writeJob("com.t.forced", R"("enabled":false,"triggers":{"manual":true})", false);
             // Written under another key: the seal does not verify, so the
             // grant in it is not trusted.
             LedgerFile(h.supportDir(), std::make_shared<HMACLedgerSigner>(std::string(32, 'z')))
                 .update([&](HashLedger& l) {
                     l.record("com.t.forced", bytes);
                     l.markers["com.t.forced"] = Markers{true, false};
                 });
         },
         {"forcedEnable dropped for com.t.forced: the ledger file was not sealed, so a force-enable in it is "
          "not "
          "trusted; re-apply it if still wanted"}},
        {"pin matches", pinned(LedgerKeyPin::fingerprint(std::string(32, 'q')) + "\n", false), {}},
        {"pin mismatch",
         pinned(std::string(64, 'a') + "\n", false),
         {"ledger key pin mismatch: the keychain key is not the pinned one (substituted?); nothing is "
          "signed. Recover "
          "with 'marnowctl ledger rekey' after review"}},
        {"pin untrusted",
         pinned(LedgerKeyPin::fingerprint(std::string(32, 'q')) + "\n", true),
         {"ledger key pin untrusted: the pin file or a directory above it is not root-owned or is malformed; "
          "nothing "
          "is signed"},
         0,
         true},
    };
    std::vector<std::string> notRun;
    for (const auto& c : cases) {
        if (c.needsRoot && !test::runningAsRoot()) {
            notRun.push_back(c.name);
            continue;
        }
        SCOPED_TRACE(c.name);
        DaemonHarness h;
        c.setUp(h);
        h.start();
        if (c.after > 0) {
            h.advance(c.after);
        }
        EXPECT_EQ(alertsOf(resultOverSocket(h, "health")), c.alerts);
    }
    if (!notRun.empty()) {
        GTEST_SKIP() << "needs root to give a pin to another user (" << notRun.front()
                     << "); the other cases ran";
    }
}

TEST(DaemonHealthTest, FullDiskAccessProbeReadsTheMailFolder) {
    test::TempDir home;
    const std::string library = home.path() + "/Library";
    ::mkdir(library.c_str(), 0755);
    EXPECT_EQ(FullDiskAccess::probe(home.path()), FullDiskAccessStatus::unknown) << "no Mail folder";
    ASSERT_EQ(::symlink(home.path().c_str(), (library + "/Mail").c_str()), 0);
    EXPECT_EQ(FullDiskAccess::probe(home.path()), FullDiskAccessStatus::unknown) << "a link is not followed";
    ::unlink((library + "/Mail").c_str());
    ::mkdir((library + "/Mail").c_str(), 0700);
    EXPECT_EQ(FullDiskAccess::probe(home.path()), FullDiskAccessStatus::granted);
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "needs root to probe as another user";
    }
    ::chmod(library.c_str(), 0700);  // others may not look inside
    EXPECT_EQ(test::runAsUnprivileged([&] {
                  return FullDiskAccess::probe(home.path()) == FullDiskAccessStatus::missing ? 0 : 1;
              }),
              0);
}

TEST(DaemonHealthTest, FullDiskAccessIsProbedOncePerTimeToLiveAndAStuckProbeIsReportedOnce) {
    DaemonHarness h;
    // Shared with the probe queue, which outlives the test: a probe queued
    // behind the stuck one still runs after the test has ended.
    struct Probe {
        std::atomic<int> count{0};
        std::atomic<bool> block{false};
        std::latch release{1};
    };
    auto probe = std::make_shared<Probe>();
    h.deps().fullDiskAccess = [probe](const std::string&) {
        ++probe->count;
        if (probe->block.load()) {
            probe->release.wait();
        }
        return FullDiskAccessStatus::granted;
    };
    h.start();
    waitForFullDiskAccess(h);
    ASSERT_EQ(h.daemon().health().fullDiskAccessCache()->status, FullDiskAccessStatus::granted);
    h.daemon().health().refreshFullDiskAccess(h.now());
    h.advance(59);
    h.daemon().health().refreshFullDiskAccess(h.now());
    h.settle();
    EXPECT_EQ(probe->count.load(), 1) << "fresh for its time to live";

    probe->block = true;
    h.advance(2);
    h.daemon().health().result();
    h.daemon().health().result();  // a probe is running: nothing new starts
    for (int i = 0; i < 2000 && probe->count.load() < 2; ++i) {
        ::usleep(500);
    }
    EXPECT_EQ(probe->count.load(), 2);
    h.advance(5);
    EXPECT_EQ(h.daemon().health().fullDiskAccessCache()->status, FullDiskAccessStatus::unknown);
    EXPECT_TRUE(h.log().contains("fda.probe.stuck timeoutSeconds=5.0"));
    // Later refreshes wait behind the stuck probe and time out in turn; the
    // notice is not repeated.
    h.advance(61);
    h.daemon().health().result();
    h.advance(6);
    int stuckNotices = 0;
    for (const auto& n : h.daemon().health().notices().list()) {
        if (n.kind == "fullDiskAccessProbeStuck") {
            ++stuckNotices;
            EXPECT_EQ(n.detail,
                      "the probe of a protected folder (opening ~/Library/Mail) did not return within 5.0 s; "
                      "health.fullDiskAccess reports unknown");
            EXPECT_EQ(n.label, "health");
        }
    }
    EXPECT_EQ(stuckNotices, 1);
    probe->release.count_down();
    h.stop();
    h.daemon().health().refreshFullDiskAccess(h.now() + 3600);
    EXPECT_EQ(h.daemon().health().fullDiskAccessCache()->status, FullDiskAccessStatus::unknown)
        << "nothing after stop";
}

// A probe that returns after the daemon and its io_context are gone posts
// nothing into them (the sanitizer run sees a write into freed memory).
TEST(DaemonHealthTest, AProbeThatReturnsAfterTheDaemonIsGonePostsNothing) {
    struct Probe {
        std::latch started{1};
        std::latch release{1};
        std::atomic<bool> returned{false};
    };
    auto probe = std::make_shared<Probe>();
    {
        DaemonHarness h;
        h.deps().fullDiskAccess = [probe](const std::string&) {
            probe->started.count_down();
            probe->release.wait();
            probe->returned = true;
            return FullDiskAccessStatus::granted;
        };
        h.start();
        probe->started.wait();
        h.stop();
    }
    probe->release.count_down();
    for (int i = 0; i < 2000 && !probe->returned.load(); ++i) {
        ::usleep(500);
    }
    ASSERT_TRUE(probe->returned.load());
    ::usleep(50'000);  // time for a post that should not come
}

}  // namespace
}  // namespace marnow
