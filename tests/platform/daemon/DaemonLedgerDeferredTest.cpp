// Ledger changes the daemon makes on its own while another program holds
// ledger.lock: deferred to ledger.pending (or its follow-up files), applied
// once the lock is free or at the next start, and a file of deferred changes
// that cannot be read is set aside after the ledger is reconciled with the
// job files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/json/JSON.hpp"
#include "tests/platform/daemon/DaemonHarness.hpp"

namespace marnow {
namespace {

using test::DaemonHarness;
using test::opensSeen;

// ledger.lock held the way another program holds it.
class HeldLedgerLock : public test::HeldFlock {
  public:
    explicit HeldLedgerLock(const std::string& supportDir) : HeldFlock(supportDir + "/ledger.lock") {}
};

HashLedger ledgerOf(DaemonHarness& h) {
    const auto read = LedgerFile(h.supportDir(), h.deps().ledgerSigner).read();
    EXPECT_TRUE(read.isOk());
    return read.ifOk() != nullptr ? *read.ifOk() : HashLedger();
}

std::vector<AbsorbedNotice> noticesOf(DaemonHarness& h, const std::string& kind) {
    std::vector<AbsorbedNotice> out;
    for (const auto& n : h.daemon().health().notices().list()) {
        if (n.kind == kind) {
            out.push_back(n);
        }
    }
    return out;
}

// A deferred marker that the ledger then refuses (it was damaged meanwhile)
// is tried again less and less often and logged once, not four times a
// second for as long as the ledger stays unusable.
TEST(DaemonLedgerDeferredTest, AMarkerTheLedgerRefusesIsRetriedWithABackOffAndLoggedOnce) {
    DaemonHarness h;
    h.writeJob("com.t.held", R"("enabled":true,"triggers":{"manual":true})");
    h.start();
    {
        HeldLedgerLock lock(h.supportDir());
        IPCRequest stop;
        stop.id = "t";
        stop.verb = IPCVerb::stop;
        stop.label = "com.t.held";
        ASSERT_TRUE(h.ask(stop).ok());
        ASSERT_EQ(h.daemon().ledgerWork().markers().size(), 1u);
        test::writeFile(h.supportDir() + "/ledger.json", "{damaged");
    }
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (h.supportDir() + "/ledger.json").c_str(), IN_OPEN), 0);
    // inotify folds repeated opens into one event until it is read: read
    // after every quarter of a second.
    int opens = 0;
    for (int step = 0; step < 240; ++step) {
        h.advance(0.25);
        opens += opensSeen(watch) > 0 ? 1 : 0;
    }
    ::close(watch);
    // 0.25 s doubling: eight tries in the first minute (240 without the back-off).
    EXPECT_GE(opens, 4);
    EXPECT_LE(opens, 12);
    int logged = 0;
    for (const auto& message : h.log().messages()) {
        logged += message.rfind("ledger.marker.failed", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(logged, 1);
    EXPECT_EQ(h.daemon().ledgerWork().markers().size(), 1u) << "kept for a later try";

    // Repaired: the next try writes it.
    LedgerFile(h.supportDir(), h.deps().ledgerSigner).replace(HashLedger(), std::chrono::system_clock::now());
    h.advance(31);
    EXPECT_TRUE(h.daemon().ledgerWork().markers().empty());
}

TEST(DaemonLedgerDeferredTest, RemovalsAndMarkersWaitForABusyLedgerLockAndAreAppliedOnceItIsFree) {
    DaemonHarness h;
    h.writeJob("com.t.removed", R"("enabled":true,"triggers":{"manual":true})");
    h.writeJob("com.t.held", R"("enabled":false,"triggers":{"manual":true})");
    LedgerFile(h.supportDir(), h.deps().ledgerSigner).update([](HashLedger& l) {
        l.setMarkers("com.t.held", Markers{false, true});
    });
    JobRuntimeState stopped("com.t.held", "idle", std::nullopt, std::nullopt, true, "test-boot");
    stopped.stoppedByOwner = true;
    ::mkdir((h.supportDir() + "/state").c_str(), 0700);
    test::writeFile(h.supportDir() + "/state/com.t.held.json",
                    json::write(stopped.toJSON(), json::kStateFileStyle));
    h.start();
    ASSERT_TRUE(h.daemon().jobs().at("com.t.held").stoppedByOwner);
    // The owner enables the held job (new bytes, approved) ...
    h.writeJob("com.t.held", R"("enabled":true,"triggers":{"manual":true})");

    HeldLedgerLock lock(h.supportDir());
    // ... and deletes the other job, while another program holds the lock.
    h.removeJobFile("com.t.removed");
    h.daemon().jobs().reload(false);
    h.advance(1.2);
    EXPECT_FALSE(h.daemon().jobs().contains("com.t.removed"));
    EXPECT_FALSE(h.daemon().jobs().at("com.t.held").stoppedByOwner);
    const std::string pending = h.supportDir() + "/ledger.pending";
    EXPECT_EQ(
        test::readFile(pending),
        R"({"markers":{"com.t.held":{"forcedEnable":false,"stoppedByOwner":false}},"removals":["com.t.removed"]})");
    h.advance(2);  // retries find the lock still busy
    EXPECT_TRUE(ledgerOf(h).jobs.contains("com.t.removed"));
    EXPECT_TRUE(ledgerOf(h).markers.contains("com.t.held"));

    lock.release();
    h.advance(0.3);
    EXPECT_FALSE(ledgerOf(h).jobs.contains("com.t.removed"));
    EXPECT_FALSE(ledgerOf(h).markers.contains("com.t.held"));
    EXPECT_FALSE(test::exists(pending)) << "nothing pending: the file is deleted, not written empty";
    EXPECT_TRUE(h.daemon().ledgerWork().removals().empty());
    EXPECT_TRUE(h.daemon().ledgerWork().markers().empty());
}

TEST(DaemonLedgerDeferredTest, PendingRemovalOfAJobThatCameBackIsDroppedAndItsApprovalKept) {
    DaemonHarness h;
    const auto bytes = h.writeJob("com.t.back", R"("enabled":true,"triggers":{"manual":true})");
    h.start();
    HeldLedgerLock lock(h.supportDir());
    h.removeJobFile("com.t.back");
    h.daemon().jobs().reload(false);
    h.advance(1.2);
    ASSERT_TRUE(h.daemon().ledgerWork().removals().contains("com.t.back"));

    // The same approved bytes come back before the lock frees up.
    h.writeJobBytes("com.t.back", bytes, /*approve=*/false);
    h.daemon().jobs().reload(false);
    ASSERT_TRUE(h.daemon().jobs().contains("com.t.back"));
    lock.release();
    h.advance(0.3);
    EXPECT_TRUE(h.daemon().ledgerWork().removals().empty());
    EXPECT_TRUE(ledgerOf(h).jobs.contains("com.t.back")) << "the job that came back keeps its approval";
    EXPECT_FALSE(test::exists(h.supportDir() + "/ledger.pending"));
}

TEST(DaemonLedgerDeferredTest, DeferredChangesOfAnEarlierRunAreAppliedAtStartWithoutGrantingAForceEnable) {
    DaemonHarness h;
    h.writeJob("com.t.kept", R"("enabled":true,"triggers":{"manual":true})");
    h.approve("com.t.deleted", "{}");
    h.approve("com.t.returned", "{}");
    LedgerFile(h.supportDir(), h.deps().ledgerSigner).update([](HashLedger& l) {
        l.setMarkers("com.t.granted", Markers{true, false});
    });
    test::writeFile(
        h.supportDir() + "/ledger.pending",
        R"({"markers":{"com.t.granted":{"forcedEnable":true,"stoppedByOwner":true},)"
        R"("com.t.kept":{"forcedEnable":true,"stoppedByOwner":true}},"removals":["com.t.deleted"]})");
    h.start();

    const auto ledger = ledgerOf(h);
    EXPECT_FALSE(ledger.jobs.contains("com.t.deleted"));
    EXPECT_TRUE(ledger.jobs.contains("com.t.returned"));
    EXPECT_EQ(ledger.markers.at("com.t.granted"), (Markers{true, true}));
    EXPECT_EQ(ledger.markers.at("com.t.kept"), (Markers{false, true}))
        << "a file never grants a force-enable";
    EXPECT_TRUE(h.log().contains("ledger.pending.applied markers=2 removals=1"));
    EXPECT_FALSE(test::exists(h.supportDir() + "/ledger.pending"));
    EXPECT_FALSE(h.daemon().ledgerWork().reconcileRequired());
}

TEST(DaemonLedgerDeferredTest, UnreadablePendingFileIsSetAsideAndTheLedgerReconciledWithTheJobFiles) {
    struct Case {
        std::string name;
        std::function<void(const std::string& path)> make;
    };
    const std::vector<Case> cases{
        {"not JSON", [](const std::string& p) { test::writeFile(p, "{\"removals\":["); }},
        {"a key missing", [](const std::string& p) { test::writeFile(p, R"({"removals":[]})"); }},
        {"a marker of the wrong type",
         [](const std::string& p) {
             test::writeFile(p,
                             R"({"markers":{"a":{"forcedEnable":1,"stoppedByOwner":false}},"removals":[]})");
         }},
        {"1 MiB exactly",
         [](const std::string& p) {
             std::string big = R"({"markers":{},"removals":[])";
             big += std::string(1'048'576 - big.size() - 1, ' ') + "}";
             test::writeFile(p, big);
         }},
        {"a symbolic link",
         [](const std::string& p) {
             test::writeFile(p + ".real", R"({"markers":{},"removals":[]})");
             ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness h;
        h.writeJob("com.t.kept", R"("enabled":true,"triggers":{"manual":true})");
        h.approve("com.t.lost1", "{}");
        h.approve("com.t.lost2", "{}");
        const std::string pending = h.supportDir() + "/ledger.pending";
        c.make(pending);
        h.start();

        const std::string aside =
            pending + ".corrupt-" + std::to_string(static_cast<std::int64_t>(test::kBaseWall));
        EXPECT_TRUE(test::exists(aside));
        EXPECT_FALSE(test::exists(pending));
        const auto ledger = ledgerOf(h);
        EXPECT_EQ(ledger.jobs.size(), 1u);
        EXPECT_TRUE(ledger.jobs.contains("com.t.kept"));
        EXPECT_TRUE(h.daemon().jobs().contains("com.t.kept")) << "the remaining approvals hold";
        const auto notices = noticesOf(h, "ledgerPendingCorrupt");
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].plist, aside);
        EXPECT_EQ(notices[0].detail,
                  "the file of deferred ledger changes could not be read; it was moved aside to " + aside +
                      "; the ledger was reconciled with the job files and 2 entries without a job "
                      "file were dropped");
        EXPECT_TRUE(h.log().contains("ledger.pending.unreadable movedAside=true"));
    }
}

TEST(DaemonLedgerDeferredTest, WhileAReconcileIsRequiredChangesGoToFollowUpFilesAndNeverOverTheUnappliedOne) {
    DaemonHarness h;
    h.writeJob("com.t.a", R"("enabled":true,"triggers":{"manual":true})");
    h.writeJob("com.t.b", R"("enabled":true,"triggers":{"manual":true})");
    h.start();
    const std::string pending = h.supportDir() + "/ledger.pending";

    // An unreadable file that cannot be reconciled: another program holds
    // the lock.
    test::writeFile(pending, "junk");
    HeldLedgerLock lock(h.supportDir());
    h.daemon().ledgerWork().apply(0);
    ASSERT_TRUE(h.daemon().ledgerWork().reconcileRequired());
    h.daemon().ledgerWork().apply(0);
    auto corrupt = noticesOf(h, "ledgerPendingCorrupt");
    ASSERT_EQ(corrupt.size(), 1u) << "the same text is reported once";
    EXPECT_TRUE(corrupt[0].detail->starts_with(
        "the file of deferred ledger changes (ledger.pending) could not be read and the ledger could NOT be "
        "reconciled with the job files: "));
    EXPECT_TRUE(corrupt[0].detail->ends_with(
        ". The file was left in place. Until it succeeds NO job file is treated as approved"));

    h.removeJobFile("com.t.b");
    h.daemon().jobs().reload(false);
    h.advance(1.2);
    ASSERT_FALSE(h.daemon().jobs().contains("com.t.b"));
    EXPECT_EQ(test::readFile(pending), "junk");
    EXPECT_EQ(test::readFile(pending + ".next"), R"({"markers":{},"removals":["com.t.b"]})");

    test::writeFile(pending + ".next", "junk");
    EXPECT_TRUE(h.daemon().ledgerWork().persist());
    EXPECT_EQ(test::readFile(pending + ".next2"), R"({"markers":{},"removals":["com.t.b"]})");
    test::writeFile(pending + ".next2", "junk");
    EXPECT_FALSE(h.daemon().ledgerWork().persist());
    EXPECT_FALSE(h.daemon().ledgerWork().persist());
    EXPECT_EQ(noticesOf(h, "ledgerPendingMemoryOnly").size(), 1u);
    EXPECT_TRUE(h.log().contains("ledger.pending.write.refused"));

    // Once the lock is free the retry reconciles every unreadable file and
    // the change kept in memory reaches the ledger.
    lock.release();
    h.advance(6);
    EXPECT_FALSE(h.daemon().ledgerWork().reconcileRequired());
    EXPECT_FALSE(ledgerOf(h).jobs.contains("com.t.b"));
    EXPECT_TRUE(ledgerOf(h).jobs.contains("com.t.a"));
    EXPECT_FALSE(test::exists(pending));
    EXPECT_TRUE(h.daemon().ledgerWork().removals().empty());
    EXPECT_TRUE(h.daemon().jobs().contains("com.t.a"));
}

TEST(DaemonLedgerDeferredTest, LockHeldThroughStartUpApprovesNoJobUntilARetrySucceeds) {
    DaemonHarness h;
    h.writeJob("com.t.a", R"("enabled":true,"triggers":{"manual":true})");
    test::writeFile(h.supportDir() + "/ledger.pending", R"({"markers":{},"removals":["com.t.gone"]})");
    HeldLedgerLock lock(h.supportDir());
    h.start();  // waits its 2 s for the lock
    EXPECT_TRUE(h.daemon().ledgerWork().reconcileRequired());
    EXPECT_TRUE(h.log().contains("ledger.pending.apply.failed"));
    const auto notices = noticesOf(h, "ledgerPendingCorrupt");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(
        notices[0].detail->starts_with("the deferred ledger changes of an earlier run (1 removal(s), 0 "
                                       "marker change(s)) could not be applied: "));
    EXPECT_FALSE(h.daemon().jobs().contains("com.t.a"));
    h.advance(8);
    EXPECT_EQ(noticesOf(h, "ledgerPendingCorrupt").size(), 1u);
    EXPECT_FALSE(h.daemon().jobs().contains("com.t.a"));

    lock.release();
    h.advance(5.1);
    EXPECT_FALSE(h.daemon().ledgerWork().reconcileRequired());
    EXPECT_TRUE(h.daemon().jobs().contains("com.t.a")) << "approved again once the changes are applied";
    EXPECT_FALSE(test::exists(h.supportDir() + "/ledger.pending"));
}

}  // namespace
}  // namespace marnow
