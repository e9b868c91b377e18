/*
 * Checks two message builders for the root helper: one puts an outcome in front of a refusal
 * unless the refusal already names it, the other turns a failed registration into text and adds
 * the command to run when root was needed. Both are run over tables of message and expected text,
 * including near misses that must not match.
 */
#include "MarnowUI/model/RootHelperTexts.hpp"

#include <gtest/gtest.h>

namespace marnow::ui {
namespace {

TEST(RootHelperTextsTest, AHelperRefusalThatNamesItsOutcomeReadsOnce) {
    struct Case {
        std::string_view prefix;
        std::string message;
        std::string shown;
    };
    // The outcome counts as named only when the message starts with this prefix's own words, a
    // colon and a space; the case of the first letter does not matter. So "not approved" alone and
    // "not approvedness: x" are prefixed like any other text.
    const Case cases[] = {
        // The helper's own refusals of a decision begin with the outcome.
        {RootHelperTexts::approvalPrefix, "not approved: log path refused: /srv is group- or other-writable",
         "Not approved: log path refused: /srv is group- or other-writable"},
        {RootHelperTexts::revocationPrefix, "not revoked: the nonce was issued for another label",
         "Not revoked: the nonce was issued for another label"},
        {RootHelperTexts::approvalPrefix, "Not approved: the store refused",
         "Not approved: the store refused"},
        // Anything else is prefixed, including the other outcome's words.
        {RootHelperTexts::approvalPrefix, "this approval's nonce expired; begin again",
         "Not approved: this approval's nonce expired; begin again"},
        {RootHelperTexts::revocationPrefix, "not approved: odd", "Not revoked: not approved: odd"},
        {RootHelperTexts::approvalPrefix, "not approved", "Not approved: not approved"},
        {RootHelperTexts::approvalPrefix, "not approvedness: x", "Not approved: not approvedness: x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RootHelperTexts::helperRefusal(c.prefix, c.message), c.shown) << c.message;
    }
    // Still one escaped line of at most 300 characters.
    const std::string shown = RootHelperTexts::helperRefusal(RootHelperTexts::approvalPrefix,
                                                             "not approved: " + std::string(400, 'x'));
    // "Not approved: " takes 14 characters, so 299 - 14 = 285 letters fit before the ellipsis,
    // which is the 300th. The limit covers the prefix and the message together.
    EXPECT_EQ(shown, "Not approved: " + std::string(299 - 14, 'x') + "\u2026");
}

TEST(RootHelperTextsTest, ARegistrationThatNeedsRootSaysHowToRegister) {
    // The choice hangs on how the reason ends: [posix 13] and [posix 1], the two permission
    // errors, bring the sudo command, with the reason kept in parentheses. The last case has the
    // same mark at its start and gets no command.
    const struct {
        std::string why;
        std::string shown;
    } cases[] = {
        {"Permission denied [posix 13]",
         "Not registered: registering the helper needs root; run 'sudo marnowctl helper register' in a "
         "terminal "
         "(Permission denied [posix 13])"},
        {"Operation not permitted [posix 1]",
         "Not registered: registering the helper needs root; run 'sudo marnowctl helper register' in a "
         "terminal "
         "(Operation not permitted [posix 1])"},
        // Any other failure is shown as it stands.
        {"Failed to enable unit [systemctl 1]", "Not registered: Failed to enable unit [systemctl 1]"},
        {"No such file or directory [posix 2]", "Not registered: No such file or directory [posix 2]"},
        {"[posix 13] is not at the end", "Not registered: [posix 13] is not at the end"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RootHelperTexts::registrationMessage(HelperRegistrationOutcome::failed(c.why)), c.shown)
            << c.why;
    }
}

}  // namespace
}  // namespace marnow::ui
