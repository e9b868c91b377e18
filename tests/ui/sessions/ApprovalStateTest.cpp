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

TEST(ApprovalStateReads, TheStatusIsReadOnTheTaskRunnerOneReadAtATime) {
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

    // Refreshes asked while a read is out share it: a service manager that
    // does not answer holds one thread, however often the app is activated.
    QFuture<void> first = state.refresh();
    QFuture<void> second = state.refresh();
    ASSERT_EQ(held->size(), 1U);
    held->run(0);  // requiresApproval
    test::awaitFuture(first);
    test::awaitFuture(second);
    EXPECT_EQ(state.status(), R::requiresApproval);
    EXPECT_EQ(changed.count(), 2) << "the newest refresh publishes the shared answer";
    EXPECT_TRUE(state.needsApproval());

    // Once it has answered, the next refresh reads again.
    QFuture<void> third = state.refresh();
    ASSERT_EQ(held->size(), 1U);
    held->run(0);  // enabled
    test::awaitFuture(third);
    EXPECT_EQ(state.status(), R::enabled);
    EXPECT_FALSE(state.needsApproval());
}

}  // namespace
}  // namespace marnow::ui
