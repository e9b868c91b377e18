// The password typed into the app's approval sheet, checked as marnowctl
// checks one: the authenticator stands in for PAM's modules and holds the
// conversation they would; the conversation is the product's.
#include "MarnowPlatform/presence/PasswordPresence.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace marnow {
namespace {

const std::string kUser = "alice";
const std::string kPassword = "correct horse";

using Authenticate = LocalAuthenticationPresence::Authenticator;

// PAM's usual module: one prompt without echo, the password compared.
bool asksThePassword(const std::string&, PresenceConversation& conversation) {
    const std::optional<std::string> typed = conversation.ask("Password: ", true);
    return typed && *typed == kPassword;
}

TEST(PasswordPresenceTest, TheConversationAnswersOnlyThePasswordPrompt) {
    struct Case {
        const char* name;
        Authenticate authenticate;
        std::string typed;
        PresenceAnswer::Refusal refusal;
        std::string text;  // empty when confirmed
    };
    const std::vector<Case> cases = {
        {"the right password", asksThePassword, kPassword, PresenceAnswer::Refusal::none, ""},
        {"a wrong password", asksThePassword, "wrong", PresenceAnswer::Refusal::notAccepted,
         "the password of alice was not accepted"},
        {"PAM's messages are kept with the refusal",
         [](const std::string& user, PresenceConversation& conversation) {
             conversation.tell("Your password will expire in 2 days");
             const bool ok = asksThePassword(user, conversation);
             conversation.tell("Authentication failure");
             return ok;
         },
         "wrong", PresenceAnswer::Refusal::notAccepted,
         "the password of alice was not accepted (Your password will expire in 2 days; Authentication "
         "failure)"},
        // A module that wants the name again, a one-time code or a new
        // password cannot be answered from the sheet.
        {"a prompt with echo",
         [](const std::string&, PresenceConversation& conversation) {
             return conversation.ask("login: ", false).has_value();
         },
         kPassword, PresenceAnswer::Refusal::unavailable,
         "the password check asked \"login: \", which cannot be answered here"},
        {"a second secret after the password",
         [](const std::string& user, PresenceConversation& conversation) {
             return asksThePassword(user, conversation) &&
                    conversation.ask("Verification code: ", true).has_value();
         },
         kPassword, PresenceAnswer::Refusal::unavailable,
         "the password check asked \"Verification code: \", which cannot be answered here"},
        {"a module that says yes although it asked what it got no answer to",
         [](const std::string& user, PresenceConversation& conversation) {
             (void)asksThePassword(user, conversation);
             (void)conversation.ask("New password: ", true);
             return true;
         },
         kPassword, PresenceAnswer::Refusal::unavailable,
         "the password check asked \"New password: \", which cannot be answered here"},
        {"a module that fails without asking",
         [](const std::string&, PresenceConversation&) { return false; }, kPassword,
         PresenceAnswer::Refusal::unavailable,
         "the password of alice could not be checked (PAM service marnowctl)"},
        {"a module that throws",
         [](const std::string&, PresenceConversation&) -> bool { throw std::runtime_error("broken"); },
         kPassword, PresenceAnswer::Refusal::unavailable,
         "the password of alice could not be checked (PAM service marnowctl)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PasswordPresence presence(PasswordPresence::Seams{c.authenticate, kUser});
        std::string typed = c.typed;
        const PresenceAnswer answer = presence.check(typed);
        EXPECT_EQ(answer.confirmed, c.text.empty());
        EXPECT_EQ(answer.refusal, c.refusal);
        EXPECT_EQ(answer.text, c.text);
        // Never kept: the caller's copy is wiped on every path.
        EXPECT_TRUE(typed.empty());
    }
}

TEST(PasswordPresenceTest, ThePasswordGoesToTheInvokingUsersCheck) {
    std::string checkedUser;
    const PasswordPresence presence(
        PasswordPresence::Seams{[&](const std::string& user, PresenceConversation& conversation) {
                                    checkedUser = user;
                                    return asksThePassword(user, conversation);
                                },
                                std::nullopt});
    ASSERT_EQ(presence.userName(), realUserName().value_or(""));
    std::string typed = kPassword;
    if (presence.userName().empty()) {
        EXPECT_EQ(presence.check(typed).text, "the owner's password cannot be asked: this user has no name");
        return;
    }
    EXPECT_TRUE(presence.check(typed).confirmed);
    EXPECT_EQ(checkedUser, presence.userName());
}

// PAM itself, service marnowctl (packaging/pam.d): a user that does not exist
// is refused whatever is typed, and the answer says it was not accepted or
// could not be checked, never yes.
TEST(PasswordPresenceTest, RealPamRefusesAnUnknownUser) {
    const PasswordPresence presence(PasswordPresence::Seams{{}, "marnow-no-such-user"});
    std::string typed = kPassword;
    const PresenceAnswer answer = presence.check(typed);
    EXPECT_FALSE(answer.confirmed);
    EXPECT_TRUE(answer.refusal == PresenceAnswer::Refusal::notAccepted ||
                answer.refusal == PresenceAnswer::Refusal::unavailable)
        << answer.text;
    EXPECT_TRUE(typed.empty());
}

}  // namespace
}  // namespace marnow
