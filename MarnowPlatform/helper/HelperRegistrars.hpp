// The live registrars of the privileged helper: what stands in for Service
// Management's daemon service of the helper's property list.
//
// Where systemd runs (/run/systemd/system exists), SystemdHelperRegistrar:
//   status    notFound when the bundle's helper property list cannot be read;
//             notRegistered without the unit file; enabled or
//             requiresApproval when `systemctl is-enabled` answers "enabled"
//             or "disabled"; unknown otherwise.
//   register  writes the system unit com.tandry.quillon.helper.service
//             (ExecStart = the bundle's Contents/MacOS/marnow-helper, quoted
//             by systemd's rules; KillMode=process, so a stop, restart or
//             crash of the helper leaves its root jobs running for the next
//             helper to adopt; Restart=on-failure) atomically into the unit
//             folder, then runs `systemctl daemon-reload` and `systemctl
//             enable --now`.
// Elsewhere, RegistryFileHelperRegistrar keeps {"status":n} (n as Service
// Management numbers it: 1 enabled) in com.tandry.quillon.helper.plist.json
// in a root-owned registry folder; registering writes status 1 and starts
// nothing, so it names the command that starts the helper by hand
// (SMAppServiceHelper::manualStartCommand).
//
// Registering needs root: any other account gets "Permission denied [posix
// 13]" and nothing is written. Both registrars then read the bundle's
// property list once and register only when its BundleProgram resolves to
// the same file as Contents/MacOS/marnow-helper, the program the trust
// check judges; otherwise "BundleProgram <value> is not the helper program
// that is checked before registering (Contents/MacOS/marnow-helper); nothing
// was registered [posix 22]" and nothing is written (a list that cannot be
// read or names no BundleProgram: "No such file or directory [posix 2]").
// systemctl's failures read "<its first line of standard error> [systemctl
// <exit status>]".
//
// The systemctl path, the unit folder and the registry folder are build
// settings (HelperRegistrarSettings::production); tests pass their own and a
// systemctl stand-in (tools/systemctl-standin). systemctl runs with a fixed
// environment, standard input on /dev/null, for at most 20 s per call.
//
// Registrars hold no mutable state; status() and registerService() block on
// the file system and systemctl.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "MarnowPlatform/helper/RootHelperRegistration.hpp"

namespace marnow {

struct HelperRegistrarSettings {
    // The app bundle that carries the helper; nothing when the program runs
    // outside one.
    std::optional<std::string> bundle;
    std::string systemctlPath;
    std::string unitDirectory;
    std::string registryDirectory;
    // Where systemd says it runs as the service manager.
    std::string systemdRuntimeDirectory = "/run/systemd/system";
    double systemctlTimeoutSeconds = 20;

    // The build's settings for a bundle.
    static HelperRegistrarSettings production(std::optional<std::string> bundle);
};

class SystemdHelperRegistrar final : public HelperRegistrar {
  public:
    explicit SystemdHelperRegistrar(HelperRegistrarSettings settings) : settings_(std::move(settings)) {}

    HelperStatus status() const override;
    void registerService() override;

    std::string unitPath() const;

  private:
    HelperRegistrarSettings settings_;
};

class RegistryFileHelperRegistrar final : public HelperRegistrar {
  public:
    explicit RegistryFileHelperRegistrar(HelperRegistrarSettings settings) : settings_(std::move(settings)) {}

    HelperStatus status() const override;
    void registerService() override;
    std::optional<std::string> manualStartCommand() const override;

    std::string registryPath() const;

  private:
    HelperRegistrarSettings settings_;
};

struct SMAppServiceHelper {
    SMAppServiceHelper() = delete;

    // Product::helperLabel + ".service".
    static std::string unitName();
    // Product::helperLabel + ".plist.json".
    static std::string registryFileName();

    // The systemd registrar where systemd runs, else the registry file.
    static std::shared_ptr<HelperRegistrar> make(const HelperRegistrarSettings& settings);

    // The unit file for an executable path; nothing when the path cannot be
    // written into a unit (not absolute, or a control character in it).
    static std::optional<std::string> unitText(const std::string& executable);

    // The command that enables the helper by hand, as the settings action
    // prints it: "systemctl enable --now com.tandry.quillon.helper.service".
    static std::string enableCommand();

    // The command that starts the helper at `executable` by hand, as root,
    // in the background with its log in /var/log/marnow-helper.log:
    // "sudo sh -c 'nohup <executable> >>/var/log/marnow-helper.log 2>&1 &'"
    // (the executable quoted for the shell where it needs it).
    static std::string manualStartCommand(const std::string& executable);
};

}  // namespace marnow
