#include "cli/CtlEnvironment.hpp"
#include "MarnowPlatform/launchd/LaunchctlControl.hpp"
#include "MarnowPlatform/launchd/LaunchctlLoadedLabels.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "MarnowPlatform/approval/ApproverClient.hpp"
#include "MarnowPlatform/helper/RootHelperRegistration.hpp"
#include "MarnowPlatform/helper/UnixHelperClient.hpp"
#include "MarnowPlatform/keychain/KeychainLedgerKey.hpp"
#include "MarnowPlatform/keychain/LedgerKeyPin.hpp"
#include "MarnowPlatform/ledger/KeychainLedgerSigner.hpp"
#include "MarnowPlatform/ledger/LedgerSigners.hpp"
#include "MarnowPlatform/presence/OwnerPresence.hpp"
#include "core/Product.hpp"
#include "core/approval/ApprovalToken.hpp"
#include "core/keychain/LedgerKeyPinState.hpp"

namespace marnow {
namespace {

// How long one exchange with the privileged helper may take.
constexpr double kHelperTimeoutSeconds = 5.0;
constexpr double kLaunchctlTimeoutSeconds = 20;

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nobody to tell: the output itself is gone
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string liveHome() {
    if (const char* home = std::getenv("HOME")) {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
}

std::optional<std::string> readStandardInputLine() {
    std::string line;
    char ch = 0;
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &ch, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        any = true;
        if (ch == '\n') {
            break;
        }
        line.push_back(ch);
    }
    if (!any) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace

CtlEnvironment CtlEnvironment::live() {
    CtlEnvironment env(
        liveHome(), [] { return CtlClock::live(); },
        [](const std::string& text) { writeAll(STDOUT_FILENO, text); },
        [](const std::string& text) { writeAll(STDERR_FILENO, text); },
        ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1, [] { return readStandardInputLine(); },
        [](double seconds) {
            if (seconds > 0) {
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            }
        },
        {});
    env.launchctl = std::make_shared<SystemLaunchctl>(static_cast<std::uint32_t>(::getuid()),
                                                      launchctlExecutable(), kLaunchctlTimeoutSeconds);
    env.helperRegistration = [] { return RootHelperRegistration::production(); };
    env.helperTransport = [](const HelperRequest& request, const std::string& socketPath) {
        return UnixHelperClient::exchange(request, socketPath, kHelperTimeoutSeconds);
    };
    env.approvalPublicKey = ApprovalTokens::publicKey(Product::approvalPublicKeyHex);
    auto approver = std::make_shared<const ApproverClient>(
        ApproverClient::defaultSocketPath(),
        env.approvalPublicKey ? std::optional<std::string_view>(*env.approvalPublicKey) : std::nullopt,
        ApproverClient::productTimeoutSeconds);
    env.spendViaHelper = [approver](const std::string& label, const std::string& sha256) {
        return approver->spend(label, sha256);
    };
    // The owner answers on the controlling terminal, checked by PAM; a fresh
    // question every time.
    env.ownerPresence = [](const std::string& reason) { return LocalAuthenticationPresence().ask(reason); };
    env.provisionLedgerKey = []() -> LedgerKeyProvision {
        try {
            (void)KeychainLedgerKey::provision(KeychainLedgerKey::installedExecutables());
            return true;
        } catch (const std::exception& error) {
            return LedgerKeyProvision::failed(error.what());
        } catch (...) {
            return false;
        }
    };
    env.ledgerKeyExists = [] {
        return !KeychainLedgerKey::isAbsent(KeychainLedgerKey::installedExecutables());
    };
    env.ledgerKeyPin = std::make_shared<const LedgerKeyPin>(LedgerKeyPin::production());
    env.ledgerKeyFingerprint = []() -> std::shared_ptr<const LedgerKeyFingerprint> {
        const auto signer = std::dynamic_pointer_cast<const KeychainLedgerSigner>(LedgerSigners::current());
        if (!signer) {
            return nullptr;
        }
        auto fingerprint = signer->keyFingerprint();
        return fingerprint ? std::make_shared<const LedgerKeyFingerprint>(std::move(*fingerprint)) : nullptr;
    };
    env.rekeyLedgerKey = [](const std::string& key) -> LedgerRekeyResult {
        try {
            KeychainLedgerKey::rekey(key, KeychainLedgerKey::installedExecutables());
            return {LedgerRekeyResult::Replaced{}};
        } catch (const LedgerKeyError& error) {
            if (error.kind() == LedgerKeyError::Kind::notOurs) {
                return {LedgerRekeyResult::NotOurs{}};
            }
            return {LedgerRekeyResult::Failed{error.what()}};
        } catch (const std::exception& error) {
            return {LedgerRekeyResult::Failed{error.what()}};
        }
    };
    return env;
}

}  // namespace marnow
