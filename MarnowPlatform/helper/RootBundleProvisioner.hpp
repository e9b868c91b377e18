// Root bundle provisioning: runs the plan's one command
// (core/helper/RootHelperProvisioningPlan.hpp) with administrator
// privileges. The app calls it when the owner enables root jobs, with the
// bundle that encloses the running program, and shows the error's message
// when it fails.
//
// provision(bundle): calls the pin provider once (the owner's ledger key
// fingerprint, or nothing), builds the command for Product.displayName, the
// support folder name and the real uid of this process as the pin's owner (a
// failure is the answer at once, nothing runs), then runs it on a thread of
// its own:
//   - as root: /bin/sh -c <command>;
//   - otherwise: pkexec /bin/sh -c <command> (polkit asks an administrator;
//     its status 126 means the prompt was dismissed: cancelled; 127 that it
//     refused or failed: failed with what it printed).
// Standard output goes to /dev/null and standard error is collected. Status
// 0 is success; otherwise standard error, trimmed, decides: "-128" or
// "cancel" in any case means cancelled, other text is the failure, and no
// text gives "pkexec exited with status <n>" (through pkexec) or "the
// provisioning command exited with status <n>" (as root). The chain stops at its first
// failing step; what ran stays done.
//
// Thread-safe: the provisioner holds no mutable state.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/helper/RootHelperProvisioningPlan.hpp"

namespace marnow {

class RootBundleProvisioner {
  public:
    virtual ~RootBundleProvisioner() = default;
    // Nothing on success.
    virtual std::future<std::optional<RootProvisionError>> provision(std::string bundlePath) = 0;
};

class AppleScriptRootBundleProvisioner final : public RootBundleProvisioner {
  public:
    using PinProvider = std::function<std::optional<std::string>()>;

    // How a command ran: its status, or why it could not start, and what it
    // wrote to standard error.
    struct RunOutcome {
        std::optional<int> status;
        std::string startError;
        std::string standardError;
    };
    using Runner = std::function<RunOutcome(const std::vector<std::string>& argv)>;

    struct Seams {
        std::string rootPrefix;                 // empty: the real root
        std::optional<std::uint32_t> euid;      // empty: geteuid()
        std::optional<std::uint32_t> ownerUid;  // empty: getuid()
        Runner run;                             // empty: spawn and wait
    };

    explicit AppleScriptRootBundleProvisioner(PinProvider pinProvider, Seams seams = {});

    std::future<std::optional<RootProvisionError>> provision(std::string bundlePath) override;

    // The blocking part: plan, run, judge.
    std::optional<RootProvisionError> provisionNow(const std::string& bundlePath) const;

    // The argument vector that runs `command` with administrator privileges
    // for a process of effective uid `euid`.
    static std::vector<std::string> privilegedArgv(const std::string& command, std::uint32_t euid);
    // What a finished run means.
    static std::optional<RootProvisionError> judge(const RunOutcome& outcome, bool throughPkexec);
    // Starts argv[0] with the process's environment, standard input and
    // output on /dev/null, standard error in a pipe read to its end, and
    // waits for it.
    static RunOutcome spawnAndWait(const std::vector<std::string>& argv);

  private:
    PinProvider pinProvider_;
    Seams seams_;
};

}  // namespace marnow
