#include "MarnowPlatform/helper/HelperRegistrars.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "MarnowPlatform/fs/AtomicWrite.hpp"
#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/process/BoundedRun.hpp"
#include "core/Product.hpp"
#include "core/json/JSON.hpp"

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

// Writes `bytes` to `path` through a temporary file beside it, renamed into
// place; mode 0644. Throws the posix error of the first step that failed,
// after removing the temporary file.
void writeFileAtomically(const std::string& path, const std::string& bytes) {
    const std::string temporary =
        parentFolder(path) + "/." + lastComponent(path) + "." + randomUUIDText() + ".tmp";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPublicFileMode);
    if (fd < 0) {
        throw HelperRegistrarError::posix(errno);
    }
    int failure = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (failure == 0 && ::fchmod(fd, kPublicFileMode) != 0) {
        failure = errno;
    }
    if (failure == 0 && ::fsync(fd) != 0) {
        failure = errno;
    }
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        ::unlink(temporary.c_str());
        throw HelperRegistrarError::posix(failure);
    }
}

// Creates the folder and its missing parents with mode 0755.
void makeFolders(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            throw HelperRegistrarError::posix(ENOTDIR);
        }
        return;
    }
    if (errno != ENOENT || folder == "/" || folder.empty()) {
        throw HelperRegistrarError::posix(errno);
    }
    makeFolders(parentFolder(folder));
    if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        throw HelperRegistrarError::posix(errno);
    }
}

std::string firstLine(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (!line.empty()) {
            return line;
        }
        start = end + 1;
    }
    return {};
}

BoundedRun runSystemctl(const HelperRegistrarSettings& settings, const std::vector<std::string>& arguments) {
    const std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                                                         {"LANG", "C"},
                                                         {"SYSTEMD_PAGER", ""},
                                                         {"SYSTEMD_COLORS", "0"}};
    return runBounded(settings.systemctlPath, arguments, environment, "/", settings.systemctlTimeoutSeconds,
                      monotonicNow, true);
}

// Runs one systemctl step of registration; throws its failure.
void systemctlStep(const HelperRegistrarSettings& settings, const std::vector<std::string>& arguments) {
    const BoundedRun run = runSystemctl(settings, arguments);
    if (run.status == 0 && !run.launchError) {
        return;
    }
    std::string what = "systemctl";
    for (const auto& argument : arguments) {
        what += " " + argument;
    }
    std::string description;
    if (run.launchError) {
        description = "cannot run " + settings.systemctlPath + ": " + *run.launchError;
    } else if (run.timedOut) {
        description = what + " did not finish in time";
    } else {
        description = firstLine(run.errorOutput);
        if (description.empty()) {
            description = what + " failed";
        }
    }
    throw HelperRegistrarError(description, "systemctl", run.status);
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
    const BoundedRun run = runSystemctl(settings_, {"is-enabled", SMAppServiceHelper::unitName()});
    if (run.launchError || run.timedOut) {
        return HelperStatus::unknown;
    }
    const std::string answer = firstLine(run.output);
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
    writeFileAtomically(unitPath(), *unit);
    systemctlStep(settings_, {"daemon-reload"});
    systemctlStep(settings_, {"enable", "--now", SMAppServiceHelper::unitName()});
}

// ---- registry file ----

std::string RegistryFileHelperRegistrar::registryPath() const {
    return settings_.registryDirectory + "/" + SMAppServiceHelper::registryFileName();
}

HelperStatus RegistryFileHelperRegistrar::status() const {
    if (!helperPlistReadable(settings_)) {
        return HelperStatus::notFound;
    }
    const int fd = ::open(registryPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? HelperStatus::notRegistered : HelperStatus::unknown;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || text.size() > 65536) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto parsed = json::parse(text);
    if (!parsed) {
        return HelperStatus::unknown;
    }
    const auto* object = parsed.value().ifObject();
    const auto found = object ? object->find("status") : JSONValue::Object::const_iterator{};
    if (!object || found == object->end() || !found->second.ifInt()) {
        return HelperStatus::unknown;
    }
    return helperStatusFromValue(*found->second.ifInt());
}

void RegistryFileHelperRegistrar::registerService() {
    requireRoot();
    makeFolders(settings_.registryDirectory);
    writeFileAtomically(registryPath(), "{\"status\":1}\n");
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
    if (executable.empty() || executable.front() != '/') {
        return std::nullopt;
    }
    // One quoted word. systemd resolves "%" specifiers in it, so "%" is
    // doubled; it takes the executable's name literally otherwise ("$" is
    // not expanded there) and refuses quotes, backslashes and control
    // characters in it, which therefore have no unit.
    std::string quoted = "\"";
    for (const char c : executable) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\' || c == '\'') {
            return std::nullopt;
        }
        if (c == '%') {
            quoted += c;
        }
        quoted += c;
    }
    quoted += "\"";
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
           quoted +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

}  // namespace marnow
