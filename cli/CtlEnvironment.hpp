// CtlEnvironment: the seam between marnowctl's verbs and the operating
// system. Every verb reaches the outside world only through these fields,
// so the whole command library runs unchanged against a substitute
// environment (the tests, and the MCP server's captured copy).
//
// Build a substitute with the eight-argument constructor and replace single
// fields; live() gives the real program's environment.
//
// live() sets `launchctl` to SystemLaunchctl on the real user id, with the
// launchctl this build was made with and a 20 s limit per run. The helper fields are set by live() only (the
// production registration of the running program's app bundle, and one exchange with UnixHelperClient with a
// 5-second time-out); a substitute environment starts without them, so no test reaches the machine's helper
// by accident, and `helper` refuses there as not available.
//
// live() asks the owner's presence on the controlling terminal with the
// user's own password, checked through PAM (LocalAuthenticationPresence);
// there is no switch that answers yes. A no carries its reason (no terminal,
// the password not accepted ...), which the refusals name. Its ledger-key fields use the
// Keychain ledger key of the installed executables and the production pin;
// `ledgerKeyFingerprint` reads the process-wide signer, so it knows a key
// only when the program installed the Keychain signer first.
//
// Concurrency: the tool runs its command on one thread. `beforeReplace`,
// `runnerOverride`, `helperTransport` and `spendViaHelper` may be called
// from other threads; the others only on the tool's own. The live `out` and
// `err` write each text with one write call (looping only on a short write).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "MarnowPlatform/presence/OwnerPresence.hpp"
#include "cli/CtlFormat.hpp"

namespace marnow {

// Types of later subsystems; only named here.
class LaunchctlControl;
class RunnerControl;
class RootHelperRegistration;
struct HelperRequest;
struct HelperExchangeResult;  // a HelperResponse or a HelperTransportError
struct LedgerKeyPin;
struct LedgerKeyFingerprint;

// The outcome of replacing the ledger key.
struct LedgerRekeyResult {
    struct Failed {
        std::string reason;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Replaced {
        friend bool operator==(const Replaced&, const Replaced&) = default;
    };
    struct NotOurs {
        friend bool operator==(const NotOurs&, const NotOurs&) = default;
    };
    std::variant<Failed, Replaced, NotOurs> value;
    friend bool operator==(const LedgerRekeyResult&, const LedgerRekeyResult&) = default;
};

// What creating the ledger key came to: stored, or why not in words
// ("keychain(-36: input/output error)"). A plain bool converts (a no without
// its reason).
struct LedgerKeyProvision {
    LedgerKeyProvision(bool storedIn) : stored(storedIn) {}  // NOLINT(google-explicit-constructor)
    static LedgerKeyProvision failed(std::string why) {
        LedgerKeyProvision result(false);
        result.problem = std::move(why);
        return result;
    }
    explicit operator bool() const noexcept { return stored; }

    bool stored;
    std::string problem;
};

struct CtlEnvironment {
    std::string home;
    std::function<CtlClock()> clock;
    std::function<void(const std::string&)> out;
    std::function<void(const std::string&)> err;
    bool isInteractive = false;
    std::function<std::optional<std::string>()> readLine;
    std::function<void(double)> sleep;
    std::function<void()> beforeReplace;          // empty: none
    std::shared_ptr<LaunchctlControl> launchctl;  // empty: launchd unreadable
    std::function<std::shared_ptr<RunnerControl>(const std::string&)> runnerOverride;  // empty: none
    std::map<std::string, std::string> environment;
    std::function<std::shared_ptr<RootHelperRegistration>()> helperRegistration;  // empty: unavailable
    std::string helperSocketPath;
    std::function<HelperExchangeResult(const HelperRequest&, const std::string&)>
        helperTransport;  // empty: unavailable
    // The owner's answer for a reason text; a plain bool converts (a no
    // without its reason). Empty: absent.
    std::function<PresenceAnswer(const std::string&)> ownerPresence;
    std::optional<std::string> approvalPublicKey;  // 32 raw bytes
    std::optional<std::string> approvalTokenDir;
    std::function<LedgerKeyProvision()> provisionLedgerKey;
    std::function<bool()> ledgerKeyExists;
    std::shared_ptr<const LedgerKeyPin> ledgerKeyPin;
    std::function<std::shared_ptr<const LedgerKeyFingerprint>()> ledgerKeyFingerprint;
    std::function<LedgerRekeyResult(const std::string&)> rekeyLedgerKey;
    std::function<bool(const std::string&, const std::string&)> spendViaHelper;

    // The eight fields without a default; every other field takes its
    // default: `environment` is the process's variables at construction,
    // `helperSocketPath` "/var/run/<helper label>.sock", the rest empty.
    CtlEnvironment(std::string homeIn, std::function<CtlClock()> clockIn,
                   std::function<void(const std::string&)> outIn,
                   std::function<void(const std::string&)> errIn, bool isInteractiveIn,
                   std::function<std::optional<std::string>()> readLineIn,
                   std::function<void(double)> sleepIn,
                   std::function<PresenceAnswer(const std::string&)> ownerPresenceIn);

    // The real program's environment. Reads the process environment and the
    // terminal state of descriptors 0 and 2; touches no socket or key.
    static CtlEnvironment live();

    // The process's environment variables.
    static std::map<std::string, std::string> processEnvironment();
};

}  // namespace marnow
