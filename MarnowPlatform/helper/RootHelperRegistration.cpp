#include "MarnowPlatform/helper/RootHelperRegistration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/helper/HelperRegistrars.hpp"
#include "MarnowPlatform/helper/RootHelperBundle.hpp"
#include "MarnowPlatform/helper/ServiceUnitFiles.hpp"
#include "core/Product.hpp"

namespace marnow {
namespace {

constexpr std::string_view kLaunchDaemons = "Contents/Library/LaunchDaemons/";

std::string withSlash(std::string path) {
    if (path.empty() || path.back() != '/') {
        path += "/";
    }
    return path;
}

std::optional<std::string> selfExecutable() {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

}  // namespace

// ---- values ----

std::string_view word(HelperStatus status) noexcept {
    switch (status) {
        case HelperStatus::notRegistered:
            return "notRegistered";
        case HelperStatus::enabled:
            return "enabled";
        case HelperStatus::requiresApproval:
            return "requiresApproval";
        case HelperStatus::notFound:
            return "notFound";
        case HelperStatus::unknown:
            break;
    }
    return "unknown";
}

HelperStatus helperStatusFromValue(std::int64_t value) noexcept {
    switch (value) {
        case 0:
            return HelperStatus::notRegistered;
        case 1:
            return HelperStatus::enabled;
        case 2:
            return HelperStatus::requiresApproval;
        case 3:
            return HelperStatus::notFound;
        default:
            return HelperStatus::unknown;
    }
}

const std::string* HelperRegistrationOutcome::failure() const noexcept {
    const auto* failed = std::get_if<Failed>(&value);
    return failed != nullptr ? &failed->why : nullptr;
}

std::string_view HelperRegistrationOutcome::word() const noexcept {
    switch (value.index()) {
        case 1:
            return "registered";
        case 2:
            return "alreadyEnabled";
        case 3:
            return "requiresApproval";
        default:
            return "failed";
    }
}

HelperRegistrarError::HelperRegistrarError(std::string description, std::string domain, std::int64_t code)
    : description_(std::move(description)),
      domain_(std::move(domain)),
      code_(code),
      text_(description_ + " [" + domain_ + " " + std::to_string(code_) + "]") {}

HelperRegistrarError HelperRegistrarError::posix(int error) {
    return HelperRegistrarError(errnoText(error), "posix", error);
}

// ---- registration ----

std::string RootHelperRegistration::plistName() {
    return std::string(Product::helperLabel) + ".plist";
}

HelperRegistrationOutcome RootHelperRegistration::registerHelper() const {
    const auto runCheck = [](const ProblemCheck& check) { return check ? check() : std::nullopt; };
    switch (registrar_->status()) {
        case HelperStatus::enabled:
            return HelperRegistrationOutcome::alreadyEnabled();
        case HelperStatus::requiresApproval:
            return HelperRegistrationOutcome::requiresApproval();
        case HelperStatus::unknown:
            return HelperRegistrationOutcome::failed(
                "the helper's status is unknown to this build; not registering blind");
        case HelperStatus::notRegistered:
            if (const auto problem = runCheck(bundleCheck_)) {
                return HelperRegistrationOutcome::failed("the bundle cannot register the helper: " +
                                                         *problem);
            }
            break;
        case HelperStatus::notFound:
            if (const auto problem = runCheck(bundleCheck_)) {
                return HelperRegistrationOutcome::failed(
                    "the helper's service is not found (" + plistName() +
                    " cannot be read from this program's bundle) and the "
                    "bundle check failed: " +
                    *problem);
            }
            break;
    }
    if (const auto problem = runCheck(trustCheck_)) {
        return HelperRegistrationOutcome::failed("refusing to register the root helper: " + *problem +
                                                 ". Install the app root-owned first: install-local.sh "
                                                 "--root-owned");
    }
    std::optional<std::string> thrown;
    try {
        registrar_->registerService();
    } catch (const std::exception& error) {
        thrown = error.what();
    }
    const HelperStatus after = registrar_->status();
    if (after == HelperStatus::enabled) {
        return thrown ? HelperRegistrationOutcome::alreadyEnabled() : HelperRegistrationOutcome::registered();
    }
    if (after == HelperStatus::requiresApproval) {
        return HelperRegistrationOutcome::requiresApproval();
    }
    if (thrown) {
        return HelperRegistrationOutcome::failed(*thrown);
    }
    return HelperRegistrationOutcome::failed("register() returned but the status is " +
                                             std::string(word(after)));
}

std::optional<std::string> RootHelperRegistration::enclosingBundle(
    const std::optional<std::string>& executable) {
    if (!executable) {
        return std::nullopt;
    }
    char* resolved = ::realpath(executable->c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    const std::string path(resolved);
    std::free(resolved);
    const std::string macOS = parentFolder(path);
    const std::string contents = parentFolder(macOS);
    const std::string bundle = parentFolder(contents);
    const std::string name = lastComponent(bundle);
    if (lastComponent(macOS) != "MacOS" || lastComponent(contents) != "Contents" || name.size() <= 4 ||
        name.compare(name.size() - 4, 4, ".app") != 0) {
        return std::nullopt;
    }
    return bundle;
}

std::optional<RootHelperRegistration::HelperPlist> RootHelperRegistration::readHelperPlist(
    const std::string& bundle) {
    const auto plist = readServicePlist(withSlash(bundle) + std::string(kLaunchDaemons) + plistName());
    if (!plist) {
        return std::nullopt;
    }
    return HelperPlist{plist->label, plist->bundleProgram};
}

std::optional<std::string> RootHelperRegistration::checkBundle(const std::optional<std::string>& bundle) {
    if (!bundle) {
        return "this program does not run from inside an app bundle";
    }
    const auto plist = readHelperPlist(*bundle);
    if (!plist) {
        return "missing or unreadable " + std::string(kLaunchDaemons) + plistName();
    }
    if (plist->label != std::string(Product::helperLabel)) {
        return plistName() + " does not name " + std::string(Product::helperLabel);
    }
    const auto& program = plist->bundleProgram;
    if (!program || (!program->empty() && program->front() == '/') ||
        program->find("..") != std::string::npos) {
        return plistName() + " has no bundle-relative BundleProgram";
    }
    const std::string executable = withSlash(*bundle) + *program;
    struct stat st {};
    if (::stat(executable.c_str(), &st) != 0 || S_ISDIR(st.st_mode) ||
        ::access(executable.c_str(), X_OK) != 0) {
        return "BundleProgram " + *program + " is not an executable";
    }
    return std::nullopt;
}

std::optional<std::string> RootHelperRegistration::runningBundle() {
    return enclosingBundle(selfExecutable());
}

std::shared_ptr<RootHelperRegistration> RootHelperRegistration::production() {
    const std::optional<std::string> bundle = runningBundle();
    return std::make_shared<RootHelperRegistration>(
        SMAppServiceHelper::make(HelperRegistrarSettings::production(bundle)),
        [bundle] { return checkBundle(bundle); },
        [] {
            const std::string line = SMAppServiceHelper::enableCommand() + "\n";
            const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
            (void)ignored;
        },
        [bundle] {
            return RootHelperBundle::registrationProblem(bundle, AdminParentDirectory::macOSApplications());
        });
}

}  // namespace marnow
