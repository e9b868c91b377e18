#include "MarnowPlatform/helper/HelperRegistrars.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "MarnowPlatform/helper/ServiceUnitFiles.hpp"
#include "MarnowPlatform/helper/Systemctl.hpp"
#include "core/Product.hpp"

#ifndef MARNOW_SYSTEMCTL_PATH
#define MARNOW_SYSTEMCTL_PATH "/bin/systemctl"
#endif
#ifndef MARNOW_SYSTEMD_UNIT_DIR
#define MARNOW_SYSTEMD_UNIT_DIR "/etc/systemd/system"
#endif
#ifndef MARNOW_HELPER_REGISTRY_DIR
#define MARNOW_HELPER_REGISTRY_DIR "/var/lib/com.tandry.quillon/service-management"
#endif

namespace marnow {
namespace {

constexpr mode_t kPublicFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

void requireRoot() {
    if (::geteuid() != 0) {
        throw HelperRegistrarError::posix(EACCES);
    }
}

Systemctl systemctlOf(const HelperRegistrarSettings& settings) {
    return Systemctl{
        settings.systemctlPath, {}, Systemctl::baseEnvironment(), settings.systemctlTimeoutSeconds};
}

// The helper's executable in the bundle, from its property list.
std::optional<std::string> bundleExecutable(const HelperRegistrarSettings& settings) {
    if (!settings.bundle) {
        return std::nullopt;
    }
    const auto plist = RootHelperRegistration::readHelperPlist(*settings.bundle);
    if (!plist || !plist->bundleProgram) {
        return std::nullopt;
    }
    std::string path = *settings.bundle;
    if (path.empty() || path.back() != '/') {
        path += "/";
    }
    return path + *plist->bundleProgram;
}

bool helperPlistReadable(const HelperRegistrarSettings& settings) {
    return settings.bundle && RootHelperRegistration::readHelperPlist(*settings.bundle).has_value();
}

}  // namespace

HelperRegistrarSettings HelperRegistrarSettings::production(std::optional<std::string> bundle) {
    HelperRegistrarSettings settings;
    settings.bundle = std::move(bundle);
    settings.systemctlPath = MARNOW_SYSTEMCTL_PATH;
    settings.unitDirectory = MARNOW_SYSTEMD_UNIT_DIR;
    settings.registryDirectory = MARNOW_HELPER_REGISTRY_DIR;
    return settings;
}

// ---- systemd ----

std::string SystemdHelperRegistrar::unitPath() const {
    return settings_.unitDirectory + "/" + SMAppServiceHelper::unitName();
}

HelperStatus SystemdHelperRegistrar::status() const {
    if (!helperPlistReadable(settings_)) {
        return HelperStatus::notFound;
    }
    struct stat st {};
    if (::lstat(unitPath().c_str(), &st) != 0) {
        return errno == ENOENT ? HelperStatus::notRegistered : HelperStatus::unknown;
    }
    const auto answer = systemctlOf(settings_).answer({"is-enabled", SMAppServiceHelper::unitName()});
    if (!answer) {
        return HelperStatus::unknown;
    }
    if (answer == "enabled") {
        return HelperStatus::enabled;
    }
    if (answer == "disabled") {
        return HelperStatus::requiresApproval;
    }
    return HelperStatus::unknown;
}

void SystemdHelperRegistrar::registerService() {
    requireRoot();
    const auto executable = bundleExecutable(settings_);
    if (!executable) {
        throw HelperRegistrarError::posix(ENOENT);
    }
    const auto unit = SMAppServiceHelper::unitText(*executable);
    if (!unit) {
        throw HelperRegistrarError::posix(EINVAL);
    }
    writeFileAtomically(unitPath(), *unit, kPublicFileMode);
    const Systemctl systemctl = systemctlOf(settings_);
    systemctl.step({"daemon-reload"});
    systemctl.step({"enable", "--now", SMAppServiceHelper::unitName()});
}

// ---- registry file ----

std::string RegistryFileHelperRegistrar::registryPath() const {
    return settings_.registryDirectory + "/" + SMAppServiceHelper::registryFileName();
}

HelperStatus RegistryFileHelperRegistrar::status() const {
    if (!helperPlistReadable(settings_)) {
        return HelperStatus::notFound;
    }
    const RegistryStatus registry = readRegistryStatus(registryPath());
    if (!registry.status) {
        return registry.missing ? HelperStatus::notRegistered : HelperStatus::unknown;
    }
    return helperStatusFromValue(*registry.status);
}

void RegistryFileHelperRegistrar::registerService() {
    requireRoot();
    makeFolders(settings_.registryDirectory, kFolderMode);
    writeFileAtomically(registryPath(), "{\"status\":1}\n", kPublicFileMode);
}

// ---- choosing ----

std::string SMAppServiceHelper::unitName() {
    return std::string(Product::helperLabel) + ".service";
}

std::string SMAppServiceHelper::registryFileName() {
    return std::string(Product::helperLabel) + ".plist.json";
}

std::string SMAppServiceHelper::enableCommand() {
    return "systemctl enable --now " + unitName();
}

std::shared_ptr<HelperRegistrar> SMAppServiceHelper::make(const HelperRegistrarSettings& settings) {
    struct stat st {};
    if (::stat(settings.systemdRuntimeDirectory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return std::make_shared<SystemdHelperRegistrar>(settings);
    }
    return std::make_shared<RegistryFileHelperRegistrar>(settings);
}

std::optional<std::string> SMAppServiceHelper::unitText(const std::string& executable) {
    const auto quoted = quotedExecutable(executable);
    if (!quoted) {
        return std::nullopt;
    }
    return "# The privileged helper of " + std::string(Product::displayName) +
           ", registered by 'marnowctl helper register' or the app.\n"
           "[Unit]\n"
           "Description=" +
           std::string(Product::displayName) + " privileged helper (" + std::string(Product::helperLabel) +
           ")\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           *quoted +
           "\n"
           // Only the helper is signalled when it stops or restarts: the root
           // jobs it started run on in its control group, and the next
           // helper adopts them.
           "KillMode=process\n"
           "Restart=on-failure\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

}  // namespace marnow
