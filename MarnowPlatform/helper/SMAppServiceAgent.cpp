/*
 * Registers, removes and reports on the user's background agent through one of two interchangeable
 * services that SMAppServiceAgent::make chooses between. Each service keeps a copy of the settings
 * and nothing else, so its answers come from the disk and, for systemd, from systemctl at the
 * moment of the call. Both status() methods look for the bundle's property list before anything
 * else, then for the file that registering leaves behind. The systemd service turns that list into
 * a unit file and has systemctl act on it, while the registry service merely records a number.
 * Failed file operations and failed systemctl steps reach the caller as HelperRegistrarError.
 */
#include "MarnowPlatform/helper/SMAppServiceAgent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/helper/RootHelperRegistration.hpp"
#include "MarnowPlatform/helper/ServiceUnitFiles.hpp"
#include "MarnowPlatform/helper/Systemctl.hpp"
#include "MarnowPlatform/keychain/LoginKeychain.hpp"
#include "core/Product.hpp"

#ifndef MARNOW_SYSTEMCTL_PATH
#define MARNOW_SYSTEMCTL_PATH "/bin/systemctl"
#endif

namespace marnow {
namespace {

constexpr mode_t kUnitMode = 0644;
// The folder modes reach only folders that makeFolders creates itself; a folder that already
// exists keeps the mode it has.
constexpr mode_t kUnitFolderMode = 0755;
constexpr mode_t kRegistryMode = 0600;
constexpr mode_t kRegistryFolderMode = 0700;

// A relative or empty value counts as unset, because the results become the start of file paths
// and a relative one would depend on the current directory.
std::optional<std::string> absoluteEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return std::string(value);
}

// Reads the list anew on each call, so a bundle that is replaced or removed while the program runs
// shows up in the next status(). A result also proves that settings.bundle is set, which
// registerService relies on when it dereferences it.
std::optional<ServicePlist> agentPlist(const AgentServiceSettings& settings) {
    if (!settings.bundle) {
        return std::nullopt;
    }
    return readServicePlist(*settings.bundle + "/" + SMAppServiceAgent::plistPathInBundle());
}

Systemctl systemctlOf(const AgentServiceSettings& settings) {
    return Systemctl{
        settings.systemctlPath, {"--user"}, settings.systemctlEnvironment, settings.systemctlTimeoutSeconds};
}

// A file that is already gone counts as removed; other unlink failures throw.
void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw HelperRegistrarError::posix(errno);
    }
}

}  // namespace

AgentServiceSettings AgentServiceSettings::production(std::optional<std::string> bundle) {
    AgentServiceSettings settings;
    settings.bundle = std::move(bundle);
    settings.systemctlPath = MARNOW_SYSTEMCTL_PATH;
    settings.systemctlEnvironment = Systemctl::userEnvironment();
    // A relative HOME falls through to the password database, and "/" is the last resort. The
    // argument of value_or is evaluated in any case, so passwdHome() runs even when HOME is
    // usable.
    const std::string home = absoluteEnvironment("HOME").value_or(LoginKeychain::passwdHome().value_or("/"));
    settings.unitDirectory =
        absoluteEnvironment("XDG_CONFIG_HOME").value_or(home + "/.config") + "/systemd/user";
    settings.registryDirectory = absoluteEnvironment("XDG_STATE_HOME").value_or(home + "/.local/state") +
                                 "/" + std::string(Product::supportDirName) + "/service-management";
    // The requested folder is used exactly as given, without the product and service-management
    // subfolders, and the flag makes SMAppServiceAgent::make pass over systemd.
    if (const auto requested = absoluteEnvironment("MARNOW_SERVICE_REGISTRY")) {
        settings.registryDirectory = *requested;
        settings.registryRequested = true;
    }
    return settings;
}

// ---- systemd ----

std::string SystemdAgentService::unitPath() const {
    return settings_.unitDirectory + "/" + SMAppServiceAgent::unitName();
}

std::int64_t SystemdAgentService::status() const {
    if (!agentPlist(settings_)) {
        return SMAppServiceAgent::notFound;
    }
    struct stat st {};
    // lstat does not follow links, so a dangling link at the unit path still counts as a unit
    // file. Only ENOENT means not registered; a folder that may not be searched, for example,
    // gives unknown.
    if (::lstat(unitPath().c_str(), &st) != 0) {
        return errno == ENOENT ? SMAppServiceAgent::notRegistered : SMAppServiceAgent::unknown;
    }
    // is-enabled exits with a non-zero status for a disabled unit, so the printed word is read
    // through answer() rather than step(), which would throw. Other words, such as "masked", and
    // an empty optional match neither comparison and end as unknown.
    const auto answer = systemctlOf(settings_).answer({"is-enabled", SMAppServiceAgent::unitName()});
    if (answer == "enabled") {
        return SMAppServiceAgent::enabled;
    }
    if (answer == "disabled") {
        return SMAppServiceAgent::requiresApproval;
    }
    return SMAppServiceAgent::unknown;
}

void SystemdAgentService::registerService() {
    const auto plist = agentPlist(settings_);
    // Registering asks for more than status() does: a list without a BundleProgram text is
    // readable, yet gives ENOENT here.
    if (!plist || !plist->bundleProgram) {
        throw HelperRegistrarError::posix(ENOENT);
    }
    // The unit text is built before the disk is touched, so a path that cannot be quoted ends in
    // EINVAL with no folder or file created.
    const auto unit =
        SMAppServiceAgent::unitText(*settings_.bundle + "/" + *plist->bundleProgram, plist->keepAlive);
    if (!unit) {
        throw HelperRegistrarError::posix(EINVAL);
    }
    makeFolders(settings_.unitDirectory, kUnitFolderMode);
    writeFileAtomically(unitPath(), *unit, kUnitMode);
    const Systemctl systemctl = systemctlOf(settings_);
    // The reload has to come before enabling, so that the manager starts the agent from the unit
    // just written and not from an older one it has loaded.
    systemctl.step({"daemon-reload"});
    systemctl.step({"enable", "--now", SMAppServiceAgent::unitName()});
}

void SystemdAgentService::unregisterService() {
    const Systemctl systemctl = systemctlOf(settings_);
    // Disabling comes first, while the unit file still exists for systemctl to work on; --now also
    // stops the agent. If this step throws, the file stays and status() can still report on the
    // unit. The closing reload makes the manager drop the deleted unit.
    systemctl.step({"disable", "--now", SMAppServiceAgent::unitName()});
    removeFile(unitPath());
    systemctl.step({"daemon-reload"});
}

// ---- registry file ----

std::string RegistryFileAgentService::registryPath() const {
    return settings_.registryDirectory + "/" + SMAppServiceAgent::registryFileName();
}

std::int64_t RegistryFileAgentService::status() const {
    if (!agentPlist(settings_)) {
        return SMAppServiceAgent::notFound;
    }
    // A number in the file is passed on as it stands. Without one, a missing file means not
    // registered, while a file that is unreadable or malformed means unknown.
    const RegistryStatus registry = readRegistryStatus(registryPath());
    if (!registry.status) {
        return registry.missing ? SMAppServiceAgent::notRegistered : SMAppServiceAgent::unknown;
    }
    return *registry.status;
}

// The bundle is not consulted here, so registering succeeds without a property list, although
// status() goes on answering notFound until there is one.
void RegistryFileAgentService::registerService() {
    makeFolders(settings_.registryDirectory, kRegistryFolderMode);
    struct stat st {};
    // The marker's presence is enough: its content is not read, and a folder or dangling link of
    // that name counts too. It matters only at this moment; adding or removing it later leaves the
    // recorded status alone until the next registration.
    const bool approvalNeeded =
        ::lstat((settings_.registryDirectory + "/" + SMAppServiceAgent::requireApprovalFileName).c_str(),
                &st) == 0;
    writeFileAtomically(registryPath(), approvalNeeded ? "{\"status\":2}\n" : "{\"status\":1}\n",
                        kRegistryMode);
}

void RegistryFileAgentService::unregisterService() {
    removeFile(registryPath());
}

// ---- choosing ----

std::string SMAppServiceAgent::plistName() {
    return std::string(Product::agentLabel) + ".plist";
}

std::string SMAppServiceAgent::plistPathInBundle() {
    return "Contents/Library/LaunchAgents/" + plistName();
}

std::string SMAppServiceAgent::unitName() {
    return std::string(Product::agentLabel) + ".service";
}

std::string SMAppServiceAgent::registryFileName() {
    return std::string(Product::agentLabel) + ".plist.json";
}

std::shared_ptr<AgentService> SMAppServiceAgent::make(const AgentServiceSettings& settings) {
    struct stat st {};
    // The request flag is tested first, so a requested registry wins without a look at the disk.
    // stat follows links here, and a plain file at the path does not count as a running systemd.
    if (!settings.registryRequested && ::stat(settings.systemdRuntimeDirectory.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
        return std::make_shared<SystemdAgentService>(settings);
    }
    return std::make_shared<RegistryFileAgentService>(settings);
}

// Only the executable is checked and escaped; the display name and label go into the unit as they
// are, so they must not contain line breaks. With keepAlive, on-failure restarts the agent after a
// crash or an error exit but not after a clean exit.
std::optional<std::string> SMAppServiceAgent::unitText(const std::string& executable, bool keepAlive) {
    const auto quoted = quotedExecutable(executable);
    if (!quoted) {
        return std::nullopt;
    }
    const std::string name(Product::displayName);
    return "# The background scheduler of " + name +
           " for this user, registered by the app.\n"
           "[Unit]\n"
           "Description=" +
           name + " scheduler (" + std::string(Product::agentLabel) +
           ")\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           *quoted +
           "\n"
           // Only the scheduler is signalled when it stops or restarts: the
           // jobs it started run on in its control group, and the next start
           // adopts them, as after Ctrl-C in a terminal.
           "KillMode=process\n" +
           (keepAlive ? "Restart=on-failure\n" : "") +
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

}  // namespace marnow
