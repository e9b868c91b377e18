// Exit statuses of marnowctl, the failure value every verb throws, and the
// one-line JSON writer of every --json output.
//
// Statuses 10 to 21 are the daemon's error codes (10 plus the code's
// position), 22 to 29 the tool's own refusals, 64 and up the sysexits
// values. A failure is reported exactly once, by ctlMain, through
// CtlFailure::report: as text on standard error, or as one JSON line on
// standard output with --json.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/IPCErrorCode.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow {

struct CtlEnvironment;

struct CtlExit {
    CtlExit() = delete;

    static constexpr std::int32_t ok = 0;
    static constexpr std::int32_t failure = 1;
    static constexpr std::int32_t exists = 22;
    static constexpr std::int32_t conflict = 23;
    static constexpr std::int32_t declined = 24;
    static constexpr std::int32_t unapproved = 25;
    static constexpr std::int32_t ownerBackup = 26;
    static constexpr std::int32_t verifyFailed = 27;
    static constexpr std::int32_t shaMismatch = 28;
    static constexpr std::int32_t migrationFailed = 29;
    static constexpr std::int32_t usage = 64;
    static constexpr std::int32_t invalidDefinition = 65;
    static constexpr std::int32_t noInput = 66;
    static constexpr std::int32_t unreachable = 69;
    static constexpr std::int32_t cannotWrite = 73;
    static constexpr std::int32_t unreadable = 74;

    // 10 plus the code's position in protocol order (badRequest 10 ...
    // internal 21).
    static constexpr std::int32_t code(IPCErrorCode daemonCode) noexcept {
        return 10 + ipcErrorCodePosition(daemonCode);
    }

    // The status of a migration error code: invalidState 17, nativeLoaded
    // 19, launchdUnobserved 20, busy 14 (the daemon's codes), daemonUnreachable
    // 69, conflict 23, unapproved 25, shaMismatch 28, verifyFailed 27, any
    // other 29.
    static std::int32_t codeForMigrationError(std::string_view code) noexcept;
};

// Why a verb did not succeed. Thrown by the verbs, reported by ctlMain.
struct CtlFailure : std::exception {
    std::int32_t exit = CtlExit::failure;
    std::string code;                  // machine word: "usage", "internal", "protocol", a daemon code ...
    std::string message;               // one sentence for the owner
    std::vector<std::string> details;  // further lines, possibly none
    bool reported = false;             // the verb printed its own report already

    CtlFailure(std::int32_t exitIn, std::string codeIn, std::string messageIn,
               std::vector<std::string> detailsIn = {}, bool reportedIn = false)
        : exit(exitIn),
          code(std::move(codeIn)),
          message(std::move(messageIn)),
          details(std::move(detailsIn)),
          reported(reportedIn) {}

    const char* what() const noexcept override { return message.c_str(); }

    // Writes the report (nothing when `reported`) and returns `exit`. With
    // `json`: {"error":{"code","message"},"exitCode":N,"ok":false} and a line
    // feed through env.out, the message followed by each detail joined with
    // a line feed and two blanks. Without: "marnowctl: " and the escaped
    // message, then each escaped detail after two blanks, in one write
    // through env.err.
    std::int32_t report(bool json, const CtlEnvironment& env) const;

    friend bool operator==(const CtlFailure& a, const CtlFailure& b) {
        return a.exit == b.exit && a.code == b.code && a.message == b.message && a.details == b.details &&
               a.reported == b.reported;
    }
};

// The value as one line of JSON (sorted keys, slashes plain, invalid UTF-8
// repaired), without a line feed; "{}" when it cannot be written.
std::string encodeJSONLine(const JSONValue& value);

}  // namespace marnow
