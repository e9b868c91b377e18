// Owner presence: before an owner-only operation (approving job files,
// rebuilding, re-signing or re-keying the ledger) the control tool asks the
// person at the machine to prove that they are its owner. The caller chooses
// the reason text and decides what is protected; this only answers yes or
// no.
//
// LocalAuthenticationPresence is this platform's form of the system's
// authentication dialog: it asks on the controlling terminal (/dev/tty,
// never standard input, so a pipe or a coding agent cannot answer) for the
// invoking user's own password and has PAM check it (service "marnowctl",
// packaging/pam.d/marnowctl). It answers false at once when there is no
// controlling terminal, and false when the owner cancels (end of input,
// SIGINT, SIGQUIT, SIGTERM, SIGHUP or SIGTSTP while asked),
// answers wrongly, or does not answer within 120 seconds. Nothing is cached:
// every call starts a fresh PAM transaction and sets no credentials, and the
// typed password is wiped from memory after the check. The reason text is
// escaped before it is shown. Echo is off while a secret is typed and the
// terminal's settings are restored on every path; a signal that cancelled
// the question is raised again afterwards with the caller's disposition.
//
// ask() gives the same answer with the reason of a no in words (a
// PresenceAnswer): no terminal, the password not accepted, the question
// cancelled or unanswered in time, or the password could not be checked at
// all (the authenticator failed without asking).
//
// Seams: `terminalPath`, the clock the 120-second limit is measured on, and
// the authenticator (PAM in production) can be replaced; tests use a pseudo
// terminal, a virtual clock and a fake authenticator.
//
// Thread safety: confirm() blocks the calling thread for the whole question.
// It changes process-wide signal dispositions while it asks, so only one
// thread of a process may call it at a time (the control tool has one).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marnow {

// The owner's answer: confirmed, or why not.
struct PresenceAnswer {
    enum class Refusal { none, unconfirmed, noTerminal, notAccepted, cancelled, timedOut, unavailable };

    // A plain yes or no (the simplest form of an answer; fakes give it).
    PresenceAnswer(bool confirmedIn)  // NOLINT(google-explicit-constructor): a bool is an answer
        : confirmed(confirmedIn),
          refusal(confirmedIn ? Refusal::none : Refusal::unconfirmed),
          text(confirmedIn ? "" : "the owner's presence was not confirmed") {}
    static PresenceAnswer refused(Refusal why, std::string text) {
        PresenceAnswer answer(false);
        answer.refusal = why;
        answer.text = std::move(text);
        return answer;
    }

    explicit operator bool() const noexcept { return confirmed; }
    // A no whose reason is known (not a plain false).
    bool explained() const noexcept { return refusal != Refusal::none && refusal != Refusal::unconfirmed; }

    bool confirmed;
    Refusal refusal;
    // Why not, in words ("the password of alice was not accepted"); empty
    // when confirmed.
    std::string text;
};

// The name of the real user id in the password database; nothing when it
// has none.
std::optional<std::string> realUserName();

// Overwrites the bytes of `secret` with zeros, then empties it.
void wipeSecret(std::string& secret) noexcept;

class OwnerPresence {
  public:
    virtual ~OwnerPresence() = default;
    // True only when the owner proved their presence for `reason`.
    virtual bool confirm(const std::string& reason) = 0;
};

// The conversation an authenticator holds with the owner on the terminal.
class PresenceConversation {
  public:
    virtual ~PresenceConversation() = default;
    // Shows `prompt` and reads one line into `answer` (emptied first), with
    // echo off when `secret`; false when the owner cancelled, the terminal
    // failed or the time is up. The answer is written straight into the
    // caller's buffer, which the caller wipes: the conversation keeps and
    // leaves behind no copy of it (no temporary, no reallocated buffer).
    virtual bool ask(std::string_view prompt, bool secret, std::string& answer) = 0;
    // Shows a message of the authenticator on its own line.
    virtual void tell(std::string_view message) = 0;
};

class LocalAuthenticationPresence final : public OwnerPresence {
  public:
    // The longest wait for the owner's answers, in seconds.
    static constexpr double kTimeoutSeconds = 120;
    // The PAM service that checks the password.
    static constexpr std::string_view kPamService = "marnowctl";

    // Checks the credentials of `user` through the conversation.
    using Authenticator = std::function<bool(const std::string& user, PresenceConversation& conversation)>;
    // Seconds on a clock that does not jump.
    using Clock = std::function<double()>;

    struct Seams {
        std::string terminalPath = "/dev/tty";
        Clock clock;                      // empty: CLOCK_MONOTONIC
        Authenticator authenticate;       // empty: PAM with kPamService
        std::optional<std::string> user;  // empty: the name of the real user id
    };

    LocalAuthenticationPresence() = default;
    explicit LocalAuthenticationPresence(Seams seams) : seams_(std::move(seams)) {}

    bool confirm(const std::string& reason) override;
    // The answer with the reason of a no.
    PresenceAnswer ask(const std::string& reason);

  private:
    Seams seams_;
};

}  // namespace marnow
