#include "MarnowUI/sessions/CredentialsPrompt.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <atomic>
#include <thread>

#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

// What a provider thread got from the prompt.
struct Asked {
    std::atomic<bool> done{false};
    std::optional<std::string> user;
    std::optional<std::string> password;
};

std::thread ask(SecurityAdminAuthorizationProvider::CredentialPrompt seam, std::string reason, Asked& asked) {
    return std::thread([seam = std::move(seam), reason = std::move(reason), &asked] {
        std::optional<AdminCredentials> answer = seam(reason);
        if (answer) {
            asked.user = answer->user;
            asked.password = answer->password;
        }
        asked.done = true;
    });
}

TEST(CredentialsPrompt, QuestionsFromOtherThreadsAreShownOneAtATimeAndAnsweredOrCancelled) {
    CredentialsPrompt prompt(QStringLiteral("owner"), nullptr);
    EXPECT_EQ(prompt.defaultUser().toStdString(), "owner");
    EXPECT_FALSE(prompt.active());
    // Nothing to answer: no effect.
    prompt.answer(QStringLiteral("x"), QStringLiteral("y"));
    prompt.cancel();

    Asked first;
    Asked second;
    std::thread one = ask(prompt.seam(), "Marnow wants to allow a to run as root.", first);
    test::awaitCondition([&] { return prompt.active(); }, "the first question");
    std::thread two = ask(prompt.seam(), "second", second);
    test::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(prompt.reason().toStdString(), "Marnow wants to allow a to run as root.");

    prompt.answer(QStringLiteral("admin"), QStringLiteral("s3cret"));
    test::awaitCondition([&] { return prompt.reason() == QStringLiteral("second"); }, "the second question");
    one.join();
    EXPECT_EQ(first.user, std::optional<std::string>("admin"));
    EXPECT_EQ(first.password, std::optional<std::string>("s3cret"));
    EXPECT_FALSE(second.done);

    prompt.cancel();
    two.join();
    EXPECT_TRUE(second.done);
    EXPECT_EQ(second.user, std::nullopt);
    EXPECT_FALSE(prompt.active());
    EXPECT_TRUE(prompt.reason().isEmpty());

    // On the GUI thread it would wait for itself: it answers nothing.
    EXPECT_FALSE(prompt.seam()("here"));
}

TEST(CredentialsPrompt, ADestroyedPromptAnswersEveryQuestionWithNothing) {
    auto prompt = std::make_unique<CredentialsPrompt>(QStringLiteral("owner"), nullptr);
    const auto seam = prompt->seam();
    Asked waiting;
    std::thread one = ask(seam, "open", waiting);
    test::awaitCondition([&] { return prompt->active(); }, "the question");
    prompt.reset();
    one.join();
    EXPECT_TRUE(waiting.done);
    EXPECT_EQ(waiting.user, std::nullopt);

    Asked later;
    std::thread two = ask(seam, "later", later);
    two.join();
    EXPECT_EQ(later.user, std::nullopt);
    EXPECT_FALSE(CredentialsPrompt::currentUserName().isEmpty());
}

}  // namespace
}  // namespace marnow::ui
