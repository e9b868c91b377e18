// What stands in for Service Management's agent service of the per-user
// daemon (the LaunchAgent com.tandry.quillon.agent.plist inside the app
// bundle): the service-management layer of the privileged helper, in the
// user's own scope.
//
// AgentService is the seam the app's AgentRegistration talks through:
// status() gives Service Management's number (0 not registered, 1 enabled,
// 2 requires approval, 3 not found, anything else unknown), read afresh on
// every call; registerService() and unregisterService() throw
// HelperRegistrarError ("<description> [<domain> <code>]") when the service
// manager refuses.
//
// Where systemd runs (/run/systemd/system exists), SystemdAgentService:
//   status      3 when the bundle has no readable agent property list; 0
//               without the unit file; 1 or 2 when `systemctl --user
//               is-enabled` answers "enabled" or "disabled" (the
//               counterpart of switching the item off in Login Items); 4
//               for any other answer, or a systemctl that cannot reach the
//               user's manager;
//   register    writes the user unit com.tandry.quillon.agent.service
//               (ExecStart = the bundle's path + the list's BundleProgram,
//               KillMode=process so that a stop, restart or crash of the
//               daemon leaves its jobs running for the next start to adopt,
//               Restart=on-failure when the list keeps it alive,
//               WantedBy=default.target) atomically into
//               $XDG_CONFIG_HOME/systemd/user (~/.config/systemd/user), then
//               runs `systemctl --user daemon-reload` and `enable --now`;
//   unregister  `systemctl --user disable --now`, removes the unit file,
//               then `daemon-reload`.
// systemctl's failures: its first line of standard error, domain
// "systemctl", code its exit status; file failures: domain "posix".
//
// Without systemd, or when MARNOW_SERVICE_REGISTRY names a folder,
// RegistryFileAgentService keeps {"status":n} in
// com.tandry.quillon.agent.plist.json in that folder (by default
// $XDG_STATE_HOME/com.tandry.quillon/service-management): status 3 without a
// readable agent property list, 0 without the file, else the number it
// holds (4 when it holds none); registering writes 1, or 2 while a file
// named require-approval lies beside it; unregistering removes it. Nothing
// is started.
//
// The systemctl path is a build setting (AgentServiceSettings::production);
// tests pass their own folders and the systemctl stand-in
// (tools/systemctl-standin). Services hold no mutable state; every call
// blocks on the file system and systemctl (at most 20 s per systemctl call).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace marnow {

class AgentService {
  public:
    virtual ~AgentService() = default;
    virtual std::int64_t status() const = 0;
    virtual void registerService() = 0;
    virtual void unregisterService() = 0;
};

struct AgentServiceSettings {
    // The app bundle that carries the agent's property list; nothing when
    // the program runs outside one.
    std::optional<std::string> bundle;
    std::string systemctlPath;
    std::map<std::string, std::string> systemctlEnvironment;
    double systemctlTimeoutSeconds = 20;
    std::string unitDirectory;
    std::string registryDirectory;
    // The registry even where systemd runs (MARNOW_SERVICE_REGISTRY).
    bool registryRequested = false;
    // Where systemd says it runs as the service manager.
    std::string systemdRuntimeDirectory = "/run/systemd/system";

    // The build's systemctl, this user's manager environment and folders,
    // from this process's environment: HOME (else the password database),
    // XDG_CONFIG_HOME, XDG_STATE_HOME and MARNOW_SERVICE_REGISTRY (only
    // absolute paths count).
    static AgentServiceSettings production(std::optional<std::string> bundle);
};

class SystemdAgentService final : public AgentService {
  public:
    explicit SystemdAgentService(AgentServiceSettings settings) : settings_(std::move(settings)) {}

    std::int64_t status() const override;
    void registerService() override;
    void unregisterService() override;

    std::string unitPath() const;

  private:
    AgentServiceSettings settings_;
};

class RegistryFileAgentService final : public AgentService {
  public:
    explicit RegistryFileAgentService(AgentServiceSettings settings) : settings_(std::move(settings)) {}

    std::int64_t status() const override;
    void registerService() override;
    void unregisterService() override;

    std::string registryPath() const;

  private:
    AgentServiceSettings settings_;
};

struct SMAppServiceAgent {
    SMAppServiceAgent() = delete;

    static constexpr std::int64_t notRegistered = 0;
    static constexpr std::int64_t enabled = 1;
    static constexpr std::int64_t requiresApproval = 2;
    static constexpr std::int64_t notFound = 3;
    static constexpr std::int64_t unknown = 4;

    // Product::agentLabel + ".plist": the list in the bundle's
    // Contents/Library/LaunchAgents.
    static std::string plistName();
    // "Contents/Library/LaunchAgents/" + plistName().
    static std::string plistPathInBundle();
    // Product::agentLabel + ".service".
    static std::string unitName();
    // Product::agentLabel + ".plist.json".
    static std::string registryFileName();
    // The file beside the registry file that makes registering answer 2.
    static constexpr const char* requireApprovalFileName = "require-approval";

    // The registry when asked for or where systemd does not run, else the
    // systemd user service.
    static std::shared_ptr<AgentService> make(const AgentServiceSettings& settings);

    // The user unit for an executable; nothing when the path cannot be
    // written into a unit (not absolute, or a quote, backslash or control
    // character in it).
    static std::optional<std::string> unitText(const std::string& executable, bool keepAlive);
};

}  // namespace marnow
