// LaunchctlControl: the launchd operations of a migration, behind one
// interface so the migration logic does not depend on how launchd is
// reached; SystemLaunchctl runs launchctl on the user's GUI domain.
//
//   loadedLabels()     "list"                               the labels loaded
//                                                           in the user's domain
//   bootout(label)     "bootout", "gui/<uid>/<label>"
//   bootstrap(plist)   "bootstrap", "gui/<uid>", <plist>
//   disable(label)     "disable", "gui/<uid>/<label>"
//   enable(label)      "enable", "gui/<uid>/<label>"
//   disabledLabels()   "print-disabled", "gui/<uid>"        the labels whose
//                                                           override is disabled
//
// The two readers answer nothing when the state is unknown (launchctl not
// started, timed out, failed, or its text not in the expected form), never
// an empty set. The four changing operations throw MigrationAdapterError:
//   "cannot start <executable>: <reason>"
//   "launchctl <verb> did not finish within <whole seconds> s"
//   "launchctl <verb> exited <status>" followed by ": " and the first 400
//     bytes of its standard error (invalid UTF-8 replaced, whitespace
//     trimmed) when there are any; a run ended by a signal reports the
//     signal's number as its status.
// Each label or path is one argument of its own; no shell is involved.
//
// FirstRun is what the runner side reports after a migrated job's first run.
//
// SystemLaunchctl holds no state between calls; each call blocks its thread
// until launchctl ends or the time-out passes (plus at most 2 s for its
// output). Several calls may run at once on different threads.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "MarnowPlatform/process/BoundedRun.hpp"

namespace marnow {

class MigrationAdapterError : public std::exception {
  public:
    explicit MigrationAdapterError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    friend bool operator==(const MigrationAdapterError& a, const MigrationAdapterError& b) noexcept {
        return a.message_ == b.message_;
    }

  private:
    std::string message_;
};

// The outcome of the runner's first run of a migrated job.
struct FirstRun {
    struct Exited {
        std::int32_t code = 0;
        friend bool operator==(const Exited&, const Exited&) = default;
    };
    struct Failed {
        std::string reason;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Running {
        friend bool operator==(const Running&, const Running&) = default;
    };
    struct TimedOut {
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };

    static FirstRun exited(std::int32_t code) { return FirstRun{Exited{code}}; }
    static FirstRun failed(std::string reason) { return FirstRun{Failed{std::move(reason)}}; }
    static FirstRun running() { return FirstRun{Running{}}; }
    static FirstRun timedOut() { return FirstRun{TimedOut{}}; }

    std::variant<Exited, Failed, Running, TimedOut> value;
    friend bool operator==(const FirstRun&, const FirstRun&) = default;
};

class LaunchctlControl {
  public:
    virtual ~LaunchctlControl() = default;
    virtual std::optional<std::set<std::string>> loadedLabels() = 0;
    virtual void bootout(const std::string& label) = 0;
    virtual void bootstrap(const std::string& plist) = 0;
    virtual void disable(const std::string& label) = 0;
    virtual void enable(const std::string& label) = 0;
    virtual std::optional<std::set<std::string>> disabledLabels() = 0;
};

class SystemLaunchctl final : public LaunchctlControl {
  public:
    SystemLaunchctl(std::uint32_t uid, std::string executable, double timeout,
                    BoundedRunClock clock = monotonicNow)
        : uid_(uid), executable_(std::move(executable)), timeout_(timeout), clock_(std::move(clock)) {}

    std::uint32_t uid() const noexcept { return uid_; }
    const std::string& executable() const noexcept { return executable_; }
    double timeout() const noexcept { return timeout_; }

    std::optional<std::set<std::string>> loadedLabels() override;
    void bootout(const std::string& label) override;
    void bootstrap(const std::string& plist) override;
    void disable(const std::string& label) override;
    void enable(const std::string& label) override;
    std::optional<std::set<std::string>> disabledLabels() override;

    // Runs the executable with `arguments`; returns on exit status 0 and
    // throws MigrationAdapterError otherwise (see above).
    static void runChecked(const std::vector<std::string>& arguments, const std::string& executable,
                           double timeout, const BoundedRunClock& clock = monotonicNow);

  private:
    std::string domain() const;
    std::string target(const std::string& label) const;

    std::uint32_t uid_;
    std::string executable_;
    double timeout_;
    BoundedRunClock clock_;
};

}  // namespace marnow
