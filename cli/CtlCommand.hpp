// The parsed form of one marnowctl command line: a CtlInvocation holding one
// CtlCommand and the two options every verb accepts.
//
// CtlParser (CtlParser.hpp) makes these values and guarantees their
// invariants (valid labels, tail lines 1 to 500, exactly one schedule kind,
// well-formed digests ...); CtlRunner executes them. Every type is a plain
// value with field-by-field equality; copy freely, use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/daemon/OwnedLabelState.hpp"
#include "core/ipc/IPCRequest.hpp"
#include "core/job/CalendarEntry.hpp"

namespace marnow {

// The names of the migration states: "imported", "shadow", "cutover",
// "retired" (the raw values of OwnedLabelState).
std::string_view ownedLabelStateName(OwnedLabelState state) noexcept;
std::optional<OwnedLabelState> ownedLabelStateFromName(std::string_view name) noexcept;

// The parser's only error: the command line is wrong (status 64, code "usage").
// message() is the whole text; what() ends at the first NUL, which a quoted
// label from an agent may hold, so reports use message().
struct CtlUsageError : std::runtime_error {
    explicit CtlUsageError(const std::string& message) : std::runtime_error(message), message_(message) {}
    const std::string& message() const noexcept { return message_; }
    friend bool operator==(const CtlUsageError& a, const CtlUsageError& b) {
        return a.message_ == b.message_;
    }

  private:
    std::string message_;
};

// Schedule kinds, shared by ScheduleChoice (a new job) and ScheduleEdit (a change).
struct ScheduleEvery {
    std::int64_t seconds = 0;
    friend bool operator==(const ScheduleEvery&, const ScheduleEvery&) = default;
};
struct ScheduleCalendar {
    std::vector<CalendarEntry> entries;
    friend bool operator==(const ScheduleCalendar&, const ScheduleCalendar&) = default;
};
struct ScheduleContinuous {
    friend bool operator==(const ScheduleContinuous&, const ScheduleContinuous&) = default;
};
struct ScheduleManual {
    friend bool operator==(const ScheduleManual&, const ScheduleManual&) = default;
};
struct ScheduleOff {
    friend bool operator==(const ScheduleOff&, const ScheduleOff&) = default;
};
struct ScheduleOn {
    friend bool operator==(const ScheduleOn&, const ScheduleOn&) = default;
};

// The schedule of a new job: every, calendar, continuous, manual.
using ScheduleChoice = std::variant<ScheduleEvery, ScheduleCalendar, ScheduleContinuous, ScheduleManual>;
// One schedule change: every, calendar, continuous, off, on.
using ScheduleEdit =
    std::variant<ScheduleEvery, ScheduleCalendar, ScheduleContinuous, ScheduleOff, ScheduleOn>;

// The arguments of `add`.
struct AddSpec {
    std::string label;
    std::string program;
    std::vector<std::string> args;
    ScheduleChoice schedule = ScheduleManual{};
    bool atStart = false;
    std::vector<std::string> watchPaths;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> envKeychain;  // variable name to Keychain account
    std::optional<std::string> workingDirectory;
    std::optional<std::string> stdoutPath;
    std::optional<std::string> stderrPath;
    std::string notes;
    bool enabled = true;
    friend bool operator==(const AddSpec&, const AddSpec&) = default;
};

// The arguments of `approve`: exactly one of label, all, list.
struct ApproveSpec {
    std::optional<std::string> label;
    std::optional<std::string> sha256;
    bool all = false;
    bool list = false;
    std::optional<std::string> expect;
    friend bool operator==(const ApproveSpec&, const ApproveSpec&) = default;
};

enum class HelperAction { registerHelper, status };

// The 27 commands, one struct per case, in declaration order.
namespace cmd {
struct Help {
    std::optional<std::string> topic;
    friend bool operator==(const Help&, const Help&) = default;
};
struct Status {
    std::string label;
    friend bool operator==(const Status&, const Status&) = default;
};
struct Kickstart {
    std::string label;
    bool kill = false;
    friend bool operator==(const Kickstart&, const Kickstart&) = default;
};
struct RunNow {
    std::string label;
    friend bool operator==(const RunNow&, const RunNow&) = default;
};
struct Stop {
    std::string label;
    friend bool operator==(const Stop&, const Stop&) = default;
};
struct Enable {
    std::string label;
    bool force = false;
    friend bool operator==(const Enable&, const Enable&) = default;
};
struct Disable {
    std::string label;
    friend bool operator==(const Disable&, const Disable&) = default;
};
struct Tail {
    std::string label;
    IPCLogStream stream = IPCLogStream::stdOut;
    std::int64_t lines = 50;
    friend bool operator==(const Tail&, const Tail&) = default;
};
struct Add {
    AddSpec spec;
    friend bool operator==(const Add&, const Add&) = default;
};
struct Remove {
    std::string label;
    bool yes = false;
    friend bool operator==(const Remove&, const Remove&) = default;
};
struct ImportPlist {
    std::string path;
    bool dryRun = false;
    friend bool operator==(const ImportPlist&, const ImportPlist&) = default;
};
struct EditSchedule {
    std::string label;
    ScheduleEdit edit;
    bool yes = false;
    friend bool operator==(const EditSchedule&, const EditSchedule&) = default;
};
struct Approve {
    ApproveSpec spec;
    friend bool operator==(const Approve&, const Approve&) = default;
};
struct LedgerRebuild {
    bool yes = false;
    std::optional<std::string> expect;
    friend bool operator==(const LedgerRebuild&, const LedgerRebuild&) = default;
};
struct Migrate {
    std::string label;
    OwnedLabelState to = OwnedLabelState::shadow;
    std::optional<std::int64_t> verifyTimeout;
    std::set<std::int32_t> acceptExit;
    friend bool operator==(const Migrate&, const Migrate&) = default;
};
struct Rollback {
    std::optional<std::string> label;
    bool all = false;
    friend bool operator==(const Rollback&, const Rollback&) = default;
};
struct ReconcileNative {
    bool dryRun = false;
    friend bool operator==(const ReconcileNative&, const ReconcileNative&) = default;
};
struct Helper {
    HelperAction action = HelperAction::status;
    friend bool operator==(const Helper&, const Helper&) = default;
};
struct Mcp {
    bool readOnly = false;
    bool dumpTools = false;
    friend bool operator==(const Mcp&, const Mcp&) = default;
};
#define MARNOW_CTL_EMPTY_CASE(Name)                                 \
    struct Name {                                                   \
        friend bool operator==(const Name&, const Name&) = default; \
    }
MARNOW_CTL_EMPTY_CASE(List);
MARNOW_CTL_EMPTY_CASE(Reload);
MARNOW_CTL_EMPTY_CASE(Health);
MARNOW_CTL_EMPTY_CASE(Notices);
MARNOW_CTL_EMPTY_CASE(LedgerResign);
MARNOW_CTL_EMPTY_CASE(LedgerKeyFingerprint);
MARNOW_CTL_EMPTY_CASE(LedgerRekey);
MARNOW_CTL_EMPTY_CASE(Version);
#undef MARNOW_CTL_EMPTY_CASE
}  // namespace cmd

using CtlCommand =
    std::variant<cmd::Help, cmd::Status, cmd::Kickstart, cmd::RunNow, cmd::Stop, cmd::Enable, cmd::Disable,
                 cmd::Tail, cmd::Add, cmd::Remove, cmd::ImportPlist, cmd::EditSchedule, cmd::Approve,
                 cmd::LedgerRebuild, cmd::Migrate, cmd::Rollback, cmd::ReconcileNative, cmd::Helper, cmd::Mcp,
                 cmd::List, cmd::Reload, cmd::Health, cmd::Notices, cmd::LedgerResign,
                 cmd::LedgerKeyFingerprint, cmd::LedgerRekey, cmd::Version>;

struct CtlInvocation {
    CtlCommand command;
    bool json = false;                      // --json before any "--"
    std::optional<std::string> supportDir;  // --support-dir, absolute
    bool verbose = false;                   // --verbose before any "--": refusals say more
    friend bool operator==(const CtlInvocation&, const CtlInvocation&) = default;
};

}  // namespace marnow
