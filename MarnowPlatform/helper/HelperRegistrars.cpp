#include "MarnowPlatform/helper/HelperRegistrars.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "MarnowPlatform/helper/RootHelperBundle.hpp"
#include "MarnowPlatform/helper/ServiceUnitFiles.hpp"
#include "MarnowPlatform/helper/Systemctl.hpp"
#include "core/Product.hpp"
#include "core/store/ApprovalReview.hpp"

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

std::optional<std::string> resolved(const std::string& path) {
    char* found = ::realpath(path.c_str(), nullptr);
    if (found == nullptr) {
        return std::nullopt;
    }
    std::string out(found);
    std::free(found);
    return out;
}

// The program a registration starts: the bundle's helper executable, the
// file the trust check judges, and only when the property list's
// BundleProgram (read once, here) names that same file. A BundleProgram that
// leads anywhere else would have the service manager start, as root, a file
// no check has seen.
std::string registeredExecutable(const HelperRegistrarSettings& settings) {
    if (!settings.bundle) {
        throw HelperRegistrarError::posix(ENOENT);
    }
    const auto plist = RootHelperRegistration::readHelperPlist(*settings.bundle);
    if (!plist || !plist->bundleProgram) {
        throw HelperRegistrarError::posix(ENOENT);
    }
    const std::string& program = *plist->bundleProgram;
    const std::string judged = RootHelperBundle::helperExecutable(*settings.bundle);
    std::string named = *settings.bundle;
    if (named.empty() || named.back() != '/') {
        named += "/";
    }
    named += program;
    const auto judgedFile = resolved(judged);
    const auto namedFile = resolved(named);
    if (!judgedFile || !namedFile || *judgedFile != *namedFile) {
        throw HelperRegistrarError("BundleProgram " + program +
                                       " is not the helper program that is checked before registering "
                                       "(Contents/MacOS/marnow-helper); nothing was registered",
                                   "posix", EINVAL);
    }
    return judged;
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
    const std::string executable = registeredExecutable(settings_);
    const auto unit = SMAppServiceHelper::unitText(executable);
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
    (void)registeredExecutable(settings_);
    makeFolders(settings_.registryDirectory, kFolderMode);
    writeFileAtomically(registryPath(), "{\"status\":1}\n", kPublicFileMode);
}

std::optional<std::string> RegistryFileHelperRegistrar::manualStartCommand() const {
    if (!settings_.bundle) {
        return std::nullopt;
    }
    return SMAppServiceHelper::manualStartCommand(RootHelperBundle::helperExecutable(*settings_.bundle));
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

std::string SMAppServiceHelper::manualStartCommand(const std::string& executable) {
    return "sudo sh -c " + ApprovalReview::shellQuoted("nohup " + ApprovalReview::shellQuoted(executable) +
                                                       " >>/var/log/marnow-helper.log 2>&1 &");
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
