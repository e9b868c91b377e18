// Blocking work the daemon hands to its pools: a call that never returns
// (a path on a volume that stopped answering) holds up neither the daemon's
// answers nor any other kind of work, and a stop ends all the same.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <mutex>

#include "tests/platform/daemon/DaemonHarness.hpp"
#include "tests/platform/daemon/DeadVolume.hpp"

namespace marnow {
namespace {

using test::DaemonHarness;
using test::DeadVolume;

class CountingHelper final : public RootHelperClient {
  public:
    HelperExchangeResult send(const HelperRequest& request) override {
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
        return {HelperResponse::success(request.id, JSONValue::object({{"pid", JSONValue(4242)}}))};
    }
    std::size_t requests() const {
        const std::lock_guard lock(mutex_);
        return requests_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<HelperRequest> requests_;
};

IPCRequest requestFor(IPCVerb verb, const std::string& label) {
    IPCRequest request;
    request.id = "t";
    request.verb = verb;
    request.label = label;
    return request;
}

std::vector<std::string> launchedLabels(DaemonHarness& h) {
    std::vector<std::string> labels;
    for (const auto& request : h.launcher().requests()) {
        labels.push_back(request.label);
    }
    std::sort(labels.begin(), labels.end());
    return labels;
}

// Four jobs whose required paths lie on a volume that does not answer: their
// gate checks hang, and yet a root job is sent to the helper, a job that
// needs a host starts, `enable` answers, and a stop flushes the deferred
// ledger work and ends.
TEST(DaemonBlockingWorkTest, FourHungGateChecksHoldUpNoOtherKindOfWork) {
    DaemonHarness h;
    auto helper = std::make_shared<CountingHelper>();
    h.deps().rootHelper = helper;
    DeadVolume dead(h);
    for (int i = 1; i <= 4; ++i) {
        h.writeJob("com.t.hung" + std::to_string(i),
                   R"("enabled":true,"triggers":{"atStart":true},"policy":{"requiresPaths":[")" +
                       dead.path("inbox" + std::to_string(i)) + R"("]})");
    }
    h.writeJob("com.t.root", R"("enabled":true,"triggers":{"atStart":true},"policy":{"runAs":"root"})");
    h.writeJob("com.t.tcp",
               R"("enabled":true,"triggers":{"atStart":true},"policy":{"requiresTCP":["db.example:5432"]})");
    // Imported: enabling it asks launchd first.
    h.writeJob("com.t.later",
               R"("enabled":false,"triggers":{"manual":true},)"
               R"("origin":{"importedFrom":"/Users/o/Library/LaunchAgents/com.t.later.plist"})");
    h.writeJob("com.t.gone", R"("enabled":true,"triggers":{"manual":true})");
    h.setReachable("db.example:5432");
    h.start();
    ASSERT_TRUE(dead.waitForHanging(4));

    EXPECT_EQ(helper->requests(), 1u) << "the root job was sent to the helper";
    EXPECT_EQ(launchedLabels(h), std::vector<std::string>{"com.t.tcp"});
    const IPCResponse enabled = h.ask(requestFor(IPCVerb::enable, "com.t.later"));
    ASSERT_TRUE(enabled.ok()) << (enabled.error ? enabled.error->message() : "");
    EXPECT_TRUE(h.daemon().jobs().at("com.t.later").def.enabled);

    // A removal deferred while another program holds ledger.lock is flushed
    // by the stop, which ends although the gate checks still hang.
    {
        test::HeldFlock lock(h.supportDir() + "/ledger.lock");
        h.removeJobFile("com.t.gone");
        h.daemon().jobs().reload(false);
        h.advance(1.2);
        ASSERT_FALSE(h.daemon().jobs().contains("com.t.gone"));
        ASSERT_EQ(h.daemon().ledgerWork().removals(), std::set<std::string>{"com.t.gone"});
    }
    h.stop();
    EXPECT_TRUE(h.daemon().stopped());
    EXPECT_TRUE(h.daemon().ledgerWork().removals().empty());
    const auto ledger = LedgerFile(h.supportDir(), h.deps().ledgerSigner).read();
    ASSERT_TRUE(ledger.isOk());
    EXPECT_FALSE(ledger.ifOk()->jobs.contains("com.t.gone"));
    EXPECT_EQ(dead.hanging(), 4);
}

}  // namespace
}  // namespace marnow
