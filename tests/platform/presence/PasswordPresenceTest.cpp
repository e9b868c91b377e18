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
    std::string typed;
    const bool answered = conversation.ask("Password: ", true, typed);
    const bool right = answered && typed == kPassword;
    wipeSecret(typed);
    return right;
}

// Asks once more, into a buffer of its own, what PAM's next module might.
bool asksAgain(PresenceConversation& conversation, std::string_view prompt, bool secret) {
    std::string typed;
    return conversation.ask(prompt, secret, typed);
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
             return asksAgain(conversation, "login: ", false);
         },
         kPassword, PresenceAnswer::Refusal::unavailable,
         "the password check asked \"login: \", which cannot be answered here"},
        {"a second secret after the password",
         [](const std::string& user, PresenceConversation& conversation) {
             return asksThePassword(user, conversation) &&
                    asksAgain(conversation, "Verification code: ", true);
         },
         kPassword, PresenceAnswer::Refusal::unavailable,
         "the password check asked \"Verification code: \", which cannot be answered here"},
        {"a module that says yes although it asked what it got no answer to",
         [](const std::string& user, PresenceConversation& conversation) {
             (void)asksThePassword(user, conversation);
             (void)asksAgain(conversation, "New password: ", true);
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
        const char* const bytes = typed.data();
        const std::size_t length = typed.size();
        const PresenceAnswer answer = presence.check(typed);
        EXPECT_EQ(answer.confirmed, c.text.empty());
        EXPECT_EQ(answer.refusal, c.refusal);
        EXPECT_EQ(answer.text, c.text);
        // Never kept: the caller's buffer is overwritten on every path, not
        // only emptied, and still the one it was.
        EXPECT_TRUE(typed.empty());
        ASSERT_EQ(typed.data(), bytes);
        EXPECT_EQ(std::string(bytes, length), std::string(length, '\0'));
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
