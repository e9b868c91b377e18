// The approval banner's state reads the agent's registration off the GUI
// thread: the service manager may take seconds to answer.
#include "MarnowUI/sessions/ApprovalState.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <atomic>
#include <memory>
#include <vector>

#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

using R = RegistrationStatus;

// Answers with the next status of its list on every read, from any thread.
class ListedSource final : public RegistrationStatusSource {
  public:
    explicit ListedSource(std::vector<R> answers) : answers_(std::move(answers)) {}
    R currentStatus() const override { return answers_.at(next_++ % answers_.size()); }

  private:
    std::vector<R> answers_;
    mutable std::atomic<std::size_t> next_{0};
};

TEST(ApprovalStateReads, TheStatusIsReadOnTheTaskRunnerAndOnlyTheNewestAnswerIsShown) {
    auto held = std::make_shared<test::HeldTasks>();
    ApprovalState state(
        std::make_unique<ListedSource>(std::vector<R>{R::enabled, R::requiresApproval, R::enabled}), [] {},
        nullptr, held);
    // Made: the read waits on the runner, and there is no banner meanwhile.
    EXPECT_EQ(held->size(), 1U);
    EXPECT_EQ(state.status(), R::unknown);
    EXPECT_FALSE(state.needsApproval());
    QSignalSpy changed(&state, &ApprovalState::statusChanged);

    held->run(0);  // enabled
    test::awaitCondition([&] { return changed.count() == 1; }, "the first answer");
    EXPECT_EQ(state.status(), R::enabled);

    // Two refreshes out at once; the older one answers last and is dropped.
    QFuture<void> older = state.refresh();
    QFuture<void> newer = state.refresh();
    ASSERT_EQ(held->size(), 2U);
    held->run(0);  // requiresApproval, for the older refresh
    held->run(0);  // enabled, for the newer one
    test::awaitFuture(older);
    test::awaitFuture(newer);
    EXPECT_EQ(state.status(), R::enabled);
    EXPECT_EQ(changed.count(), 2) << "only the newest read publishes";
    EXPECT_FALSE(state.needsApproval());
}

}  // namespace
}  // namespace marnow::ui
