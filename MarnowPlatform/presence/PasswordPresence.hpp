// PasswordPresence: the owner's presence proved with a password typed into a
// window of the app (its approval sheet) instead of on a terminal. The check
// is the control tool's (LocalAuthenticationPresence): the invoking user's
// own password, checked by PAM service "marnowctl" in a fresh transaction
// that sets no credentials.
//
// The conversation answers exactly one question from what the sheet
// collected: the first prompt without echo gets the password. Anything else
// PAM asks (a prompt with echo, a second secret such as a one-time code or a
// new password) cannot be answered from the sheet: the transaction fails and
// the answer says what was asked. Messages PAM shows are kept and added to
// the reason of a no.
//
// check() answers like LocalAuthenticationPresence::ask: confirmed, or
//   notAccepted   "the password of <user> was not accepted"
//   unavailable   "the password check asked "<prompt>", which cannot be
//                 answered here" / "the password of <user> could not be
//                 checked (PAM service marnowctl)" / no user name
// each followed by " (<PAM's messages>)" when it showed any. The password is
// wiped from memory before check() returns, on every path; nothing is logged.
//
// Seams: the authenticator (PAM in production) and the user name; tests use
// an authenticator that only types the password into the conversation.
//
// Thread safety: check() blocks for as long as PAM takes (its fail delay
// included): call it off the GUI thread. It touches no signal disposition
// and no terminal, so any number of threads may call it.
#pragma once

#include <optional>
#include <string>

#include "MarnowPlatform/presence/OwnerPresence.hpp"

namespace marnow {

class PasswordPresence {
  public:
    struct Seams {
        // Empty: PAM with LocalAuthenticationPresence::kPamService.
        LocalAuthenticationPresence::Authenticator authenticate;
        // Empty: the name of the real user id.
        std::optional<std::string> user;
    };

    PasswordPresence() = default;
    explicit PasswordPresence(Seams seams) : seams_(std::move(seams)) {}

    // The user whose password is asked; empty when it has no name.
    std::string userName() const;

    // Checks `password` (wiped afterwards) as the owner's answer.
    PresenceAnswer check(std::string& password) const;

  private:
    Seams seams_;
};

}  // namespace marnow
