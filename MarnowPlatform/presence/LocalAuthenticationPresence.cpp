#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <vector>

#include "MarnowPlatform/linux/PamAuthentication.hpp"
#include "MarnowPlatform/presence/OwnerPresence.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

// The longest line read from the terminal.
constexpr std::size_t kMaxAnswerBytes = 4096;
// The longest single poll, so that the limit is checked on the clock given.
constexpr double kPollSliceSeconds = 0.25;

constexpr std::array<int, 5> kCancelSignals{SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP};

volatile std::sig_atomic_t gCancelledBy = 0;

extern "C" void noteCancel(int signal) {
    gCancelledBy = signal;
}

double monotonicSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR && gCancelledBy == 0) {
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Catches the signals that cancel the question for as long as it lives, and
// puts the caller's dispositions back afterwards, raising a caught signal
// again.
class CancelSignals {
  public:
    CancelSignals() {
        gCancelledBy = 0;
        struct sigaction action {};
        action.sa_handler = &noteCancel;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: a waiting poll or read returns EINTR
        for (std::size_t i = 0; i < kCancelSignals.size(); ++i) {
            installed_[i] = ::sigaction(kCancelSignals[i], &action, &previous_[i]) == 0;
        }
        sigset_t unblock;
        sigemptyset(&unblock);
        for (int signal : kCancelSignals) {
            sigaddset(&unblock, signal);
        }
        ::pthread_sigmask(SIG_UNBLOCK, &unblock, &previousMask_);
    }
    ~CancelSignals() {
        for (std::size_t i = 0; i < kCancelSignals.size(); ++i) {
            if (installed_[i]) {
                ::sigaction(kCancelSignals[i], &previous_[i], nullptr);
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        if (const int signal = gCancelledBy; signal != 0) {
            gCancelledBy = 0;
            ::raise(signal);
        }
    }
    CancelSignals(const CancelSignals&) = delete;
    CancelSignals& operator=(const CancelSignals&) = delete;

  private:
    std::array<struct sigaction, kCancelSignals.size()> previous_{};
    std::array<bool, kCancelSignals.size()> installed_{};
    sigset_t previousMask_{};
};

class TerminalConversation final : public PresenceConversation {
  public:
    TerminalConversation(int fd, double deadline, LocalAuthenticationPresence::Clock clock)
        : fd_(fd), deadline_(deadline), clock_(std::move(clock)) {}

    // How the conversation ended: an answer was given, the owner cancelled,
    // or the time ran out.
    bool answered() const noexcept { return answered_; }
    bool cancelled() const noexcept { return cancelled_ || gCancelledBy != 0; }
    bool timedOut() const noexcept { return timedOut_; }

    bool ask(std::string_view prompt, bool secret, std::string& answer) override {
        wipeSecret(answer);
        if (gCancelledBy != 0) {
            cancelled_ = true;
            return false;
        }
        if (clock_() >= deadline_) {
            timedOut_ = true;
            return false;
        }
        // Echo goes off before the prompt is shown: an owner who types as
        // soon as it appears never sees the secret echoed. Neither change of
        // the settings discards input (TCSANOW, not TCSAFLUSH): what was
        // typed ahead is the answer, and what follows the line stays for
        // whoever reads the terminal next.
        termios saved{};
        const bool hideEcho = secret && ::tcgetattr(fd_, &saved) == 0;
        if (secret && !hideEcho) {
            return false;  // never read a secret that would be shown
        }
        if (hideEcho) {
            termios quiet = saved;
            quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
            quiet.c_lflag |= ICANON;
            if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) {
                return false;
            }
        }
        writeAll(fd_, SafeText::escape(prompt, false));
        const bool read = readLine(answer);
        if (hideEcho) {
            ::tcsetattr(fd_, TCSANOW, &saved);
            writeAll(fd_, "\n");
        }
        if (read) {
            answered_ = true;
        }
        return read;
    }

    void tell(std::string_view message) override { writeAll(fd_, SafeText::escape(message, false) + "\n"); }

  private:
    // Reads one line into `line`, whose room is made for the longest answer
    // before the first byte, so that no byte is ever left in a buffer that
    // growing let go. A partial line is wiped when nothing is answered.
    bool readLine(std::string& line) {
        line.reserve(kMaxAnswerBytes);
        for (;;) {
            if (gCancelledBy != 0) {
                cancelled_ = true;
                return drop(line);
            }
            const double left = deadline_ - clock_();
            if (left <= 0) {
                timedOut_ = true;
                return drop(line);
            }
            pollfd waiting{fd_, POLLIN, 0};
            const int slice = static_cast<int>(std::min(left, kPollSliceSeconds) * 1000) + 1;
            const int ready = ::poll(&waiting, 1, slice);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return drop(line);
            }
            if (ready == 0) {
                continue;
            }
            char byte = 0;
            const ssize_t n = ::read(fd_, &byte, 1);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                return drop(line);
            }
            if (n == 0) {
                cancelled_ = true;
                return drop(line);  // end of input cancels
            }
            if (byte == '\n' || byte == '\r') {
                return true;
            }
            if (line.size() >= kMaxAnswerBytes) {
                return drop(line);
            }
            line.push_back(byte);
            byte = 0;
        }
    }

    static bool drop(std::string& partial) {
        wipeSecret(partial);
        return false;
    }

    int fd_;
    double deadline_;
    LocalAuthenticationPresence::Clock clock_;
    bool answered_ = false;
    bool cancelled_ = false;
    bool timedOut_ = false;
};

}  // namespace

std::optional<std::string> realUserName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

void wipeSecret(std::string& secret) noexcept {
    volatile char* bytes = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) {
        bytes[i] = 0;
    }
    secret.clear();
}

bool LocalAuthenticationPresence::confirm(const std::string& reason) {
    return ask(reason).confirmed;
}

PresenceAnswer LocalAuthenticationPresence::ask(const std::string& reason) {
    using Refusal = PresenceAnswer::Refusal;
    const std::optional<std::string> user = seams_.user ? seams_.user : realUserName();
    if (!user || user->empty()) {
        return PresenceAnswer::refused(Refusal::unavailable,
                                       "the owner's password cannot be asked: this user has no name");
    }
    const auto noTerminal = [] {
        return PresenceAnswer::refused(
            Refusal::noTerminal,
            "there is no terminal to ask the owner's password on (it is asked on the controlling terminal, "
            "never read from standard input)");
    };
    const int fd = ::open(seams_.terminalPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return noTerminal();  // no controlling terminal: nobody can be asked
    }
    if (::isatty(fd) != 1) {
        ::close(fd);
        return noTerminal();
    }
    const Clock clock = seams_.clock ? seams_.clock : Clock(&monotonicSeconds);
    bool confirmed = false;
    bool answered = false;
    bool cancelled = false;
    bool timedOut = false;
    {
        const CancelSignals cancel;
        TerminalConversation conversation(fd, clock() + kTimeoutSeconds, clock);
        writeAll(fd, "\n" + SafeText::escape(reason, false) + "\n" +
                         SafeText::escape("To confirm, enter the password of " + *user + ".", false) + "\n");
        try {
            confirmed = seams_.authenticate ? seams_.authenticate(*user, conversation)
                                            : pamAuthenticate(kPamService, *user, conversation);
        } catch (...) {
            confirmed = false;
        }
        cancelled = conversation.cancelled();
        timedOut = conversation.timedOut();
        answered = conversation.answered();
        if (cancelled) {
            confirmed = false;
        }
        ::close(fd);
    }
    if (confirmed) {
        return PresenceAnswer(true);
    }
    if (cancelled) {
        return PresenceAnswer::refused(Refusal::cancelled, "the password question was cancelled");
    }
    if (timedOut) {
        return PresenceAnswer::refused(Refusal::timedOut, "no password was typed within 120 seconds");
    }
    if (answered) {
        return PresenceAnswer::refused(Refusal::notAccepted,
                                       "the password of " + *user + " was not accepted");
    }
    return PresenceAnswer::refused(
        Refusal::unavailable,
        "the password of " + *user + " could not be checked (PAM service " + std::string(kPamService) + ")");
}

}  // namespace marnow
