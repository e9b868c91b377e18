#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "MarnowPlatform/linux/PamAuthentication.hpp"
#include "MarnowPlatform/presence/OwnerPresence.hpp"

namespace marnow {
namespace {

// A pseudo terminal standing in for the owner's: the presence opens the
// slave by its path, the test types on the master.
class Terminal {
  public:
    Terminal() {
        if (::openpty(&master_, &slave_, name_, nullptr, nullptr) != 0) {
            throw std::runtime_error("no pseudo terminal");
        }
    }
    ~Terminal() {
        ::close(master_);
        ::close(slave_);
    }
    std::string path() const { return name_; }
    bool echoing() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        return (t.c_lflag & ECHO) != 0;
    }
    // Types `text` once echo is off (what a password prompt waits for).
    void typeWhenEchoIsOff(const std::string& text) {
        while (echoing()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        (void)!::write(master_, text.data(), text.size());
    }
    void type(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }
    // Reads what the terminal shows until `text` has appeared (or until
    // `stop` is set); everything read so far.
    std::string readUntil(const std::string& text, const std::atomic<bool>& stop) {
        std::string all;
        char buffer[4096];
        while (all.find(text) == std::string::npos && !stop) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) {
                continue;
            }
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            all.append(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }
    // What the owner's shell would read next from the terminal.
    std::string pendingInput() {
        std::string all;
        char buffer[256];
        for (;;) {
            pollfd p{slave_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) {
                return all;
            }
            const ssize_t n = ::read(slave_, buffer, sizeof buffer);
            if (n <= 0) {
                return all;
            }
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }
    std::string shown() {
        std::string all;
        char buffer[4096];
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) {
                return all;
            }
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                return all;
            }
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    char name_[256] = {};
};

// Checks "secret" as the password, asking once without echo.
LocalAuthenticationPresence::Authenticator checksSecret(std::atomic<int>& calls) {
    return [&calls](const std::string& user, PresenceConversation& conversation) {
        ++calls;
        EXPECT_EQ(user, "owner");
        std::string answer;
        return conversation.ask("Password: ", true, answer) && answer == "secret";
    };
}

void blockAllSignals() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

TEST(LocalAuthenticationPresenceTest, AsksOnTheTerminalWithEchoOffAndChecksTheAnswer) {
    using Refusal = PresenceAnswer::Refusal;
    struct Case {
        std::string typed;
        Refusal refusal;
        std::string text;
    };
    for (const auto& [typed, refusal, text] :
         std::vector<Case>{{"secret\n", Refusal::none, ""},
                           {"wrong\n", Refusal::notAccepted, "the password of owner was not accepted"}}) {
        Terminal terminal;
        std::atomic<int> calls = 0;
        LocalAuthenticationPresence presence({terminal.path(), {}, checksSecret(calls), "owner"});
        std::thread owner([&, typed = typed] {
            blockAllSignals();
            terminal.typeWhenEchoIsOff(typed);
        });
        const PresenceAnswer answer = presence.ask("Marnow: approve job \x1b[2J \u00b7 END");
        EXPECT_EQ(answer.confirmed, refusal == Refusal::none);
        EXPECT_EQ(answer.refusal, refusal);
        EXPECT_EQ(answer.text, text);
        owner.join();
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(terminal.echoing());  // restored
        const std::string shown = terminal.shown();
        EXPECT_NE(shown.find("To confirm, enter the password of owner."), std::string::npos) << shown;
        EXPECT_EQ(shown.find('\x1b'), std::string::npos);  // the reason is escaped
        EXPECT_NE(shown.find("Password: "), std::string::npos);
        EXPECT_EQ(shown.find(typed.substr(0, typed.size() - 1)), std::string::npos);  // never echoed
    }
}

TEST(LocalAuthenticationPresenceTest, APasswordTypedBeforeThePromptIsShownIsNeitherEchoedNorLost) {
    // The prompt is far larger than the terminal holds: writing it waits
    // until the owner's side has read it, and the owner types the password
    // while it still appears, then the next command line. Echo must be off
    // by then, the password must still be read, and the line typed after it
    // must be left to the shell.
    const std::string head = "PROMPT-BEGINS";
    const std::string prompt = head + std::string(1 << 20, '.') + "Password: ";
    Terminal terminal;
    std::atomic<int> calls = 0;
    std::atomic<bool> done = false;
    int ticks = 0;
    // Each look at the clock is 5 s later: a password that is lost ends in
    // the time-out instead of hanging the test.
    auto clock = [&ticks] { return 5.0 * ++ticks; };
    LocalAuthenticationPresence presence({terminal.path(), clock,
                                          [&](const std::string&, PresenceConversation& conversation) {
                                              ++calls;
                                              std::string answer;
                                              return conversation.ask(prompt, true, answer) &&
                                                     answer == "secret";
                                          },
                                          "owner"});
    bool echoWhileShown = true;
    std::string shown;
    std::thread owner([&] {
        blockAllSignals();
        shown = terminal.readUntil(head, done);
        echoWhileShown = terminal.echoing();
        terminal.type("secret\nls -l\n");
        shown += terminal.readUntil("Password: ", done);
    });
    const PresenceAnswer answer = presence.ask("reason");
    done = true;
    owner.join();
    EXPECT_FALSE(echoWhileShown) << "echo was still on while the prompt was being shown";
    EXPECT_TRUE(answer.confirmed) << answer.text;
    EXPECT_EQ(calls, 1);
    shown += terminal.shown();
    EXPECT_EQ(shown.find("secret"), std::string::npos) << "the password was echoed";
    EXPECT_TRUE(terminal.echoing());
    EXPECT_EQ(terminal.pendingInput(), "ls -l\n");  // type-ahead after the answer is kept
}

TEST(LocalAuthenticationPresenceTest, NoTerminalIsNoPresence) {
    std::atomic<int> calls = 0;
    for (const std::string path : {"/nonexistent/tty", "/dev/null"}) {
        LocalAuthenticationPresence presence({path, {}, checksSecret(calls), "owner"});
        EXPECT_FALSE(presence.confirm("reason")) << path;
        const PresenceAnswer answer = presence.ask("reason");
        EXPECT_EQ(answer.refusal, PresenceAnswer::Refusal::noTerminal) << path;
        EXPECT_NE(answer.text.find("no terminal"), std::string::npos) << answer.text;
    }
    EXPECT_EQ(calls, 0);
}

TEST(LocalAuthenticationPresenceTest, AnAuthenticatorThatFailsWithoutAskingCouldNotCheck) {
    Terminal terminal;
    LocalAuthenticationPresence presence(
        {terminal.path(), {}, [](const std::string&, PresenceConversation&) { return false; }, "owner"});
    const PresenceAnswer answer = presence.ask("reason");
    EXPECT_EQ(answer.refusal, PresenceAnswer::Refusal::unavailable);
    EXPECT_EQ(answer.text, "the password of owner could not be checked (PAM service marnowctl)");
}

TEST(LocalAuthenticationPresenceTest, AnOwnerWhoDoesNotAnswerInTimeIsNotPresent) {
    Terminal terminal;
    std::atomic<int> calls = 0;
    int ticks = 0;
    // a virtual clock: the start, one look, then 121 seconds later
    auto clock = [&ticks] { return ++ticks <= 2 ? 0.0 : 121.0; };
    LocalAuthenticationPresence presence({terminal.path(), clock, checksSecret(calls), "owner"});
    const PresenceAnswer answer = presence.ask("reason");
    EXPECT_FALSE(answer.confirmed);
    EXPECT_EQ(answer.refusal, PresenceAnswer::Refusal::timedOut);
    EXPECT_EQ(answer.text, "no password was typed within 120 seconds");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(terminal.echoing());
}

std::atomic<int> gInterrupts = 0;
extern "C" void countInterrupt(int) {
    ++gInterrupts;
}

TEST(LocalAuthenticationPresenceTest, AnInterruptCancelsAndReachesTheCallersHandler) {
    struct sigaction counting {};
    counting.sa_handler = &countInterrupt;
    sigemptyset(&counting.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGINT, &counting, &previous), 0);

    Terminal terminal;
    std::atomic<int> calls = 0;
    LocalAuthenticationPresence presence({terminal.path(), {}, checksSecret(calls), "owner"});
    std::thread owner([&] {
        blockAllSignals();
        while (terminal.echoing()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::kill(::getpid(), SIGINT);
    });
    const PresenceAnswer answer = presence.ask("reason");
    EXPECT_FALSE(answer.confirmed);
    EXPECT_EQ(answer.refusal, PresenceAnswer::Refusal::cancelled);
    owner.join();
    EXPECT_EQ(gInterrupts, 1);
    EXPECT_TRUE(terminal.echoing());
    ::sigaction(SIGINT, &previous, nullptr);
}

class ScriptedConversation final : public PresenceConversation {
  public:
    int asked = 0;
    bool ask(std::string_view, bool, std::string& answer) override {
        ++asked;
        answer = "not the password";
        return true;
    }
    void tell(std::string_view) override {}
};

TEST(PamAuthenticationTest, AnUnknownUserIsRefused) {
    ScriptedConversation conversation;
    EXPECT_FALSE(
        pamAuthenticate(LocalAuthenticationPresence::kPamService, "marnow-no-such-user", conversation));
    EXPECT_FALSE(pamAuthenticate(LocalAuthenticationPresence::kPamService, "", conversation));
}

}  // namespace
}  // namespace marnow
