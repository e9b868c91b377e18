#include "core/helper/HelperAnswerText.hpp"

#include <gtest/gtest.h>

namespace marnow {
namespace {

const std::string kSocket = "/var/run/h.sock";

// The answers whose text the daemon's tests do not reach, and facts that
// were not looked up: a missing socket without the install check reads as
// "not running" (never "not installed"), a refusal of this daemon without
// the self check as "refused", not "replaced".
TEST(HelperAnswerTextTest, TextsOfAnswersAndOfFactsNotLookedUp) {
    using Listener = HelperTransportError::Listener;
    const HelperExchangeResult peerRefused{HelperResponse::failure(
        std::nullopt, HelperError{HelperErrorCode::forbidden, std::string(kHelperPeerRefusal)})};
    struct Case {
        std::string name;
        HelperExchangeResult answer;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases{
        {"started", {HelperResponse::success("i", JSONValue::object())}, std::nullopt},
        {"running already",
         {HelperResponse::failure("i",
                                  HelperError{HelperErrorCode::invalidState, "already running (pid 7)"})},
         "already running (pid 7)"},
        {"an answer that is no response",
         {HelperTransportError::protocolViolation("response too large")},
         "the helper at " + kSocket + " gave an answer that could not be read (response too large)"},
        {"no socket, install not checked",
         {HelperTransportError::unreachable("No such file or directory", Listener::noSocket)},
         "the helper does not answer at " + kSocket +
             " (No such file or directory); start it (README: Root jobs)"},
        {"this daemon refused, itself not checked", peerRefused,
         "the helper refused this marnowd (this process may not use the helper): it serves only the "
         "installed "
         "marnowd of the user at the console"},
        {"the job refused with the peer's words but an id",
         {HelperResponse::failure("i",
                                  HelperError{HelperErrorCode::refused, std::string(kHelperPeerRefusal)})},
         std::string(kHelperPeerRefusal)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperAnswerText::problem(c.answer, HelperAnswerFacts{kSocket, std::nullopt, std::nullopt}),
                  c.text)
            << c.name;
    }
}

}  // namespace
}  // namespace marnow
