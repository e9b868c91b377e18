// Registration of the privileged helper as a system service, for the app and
// for `marnowctl helper`.
//
// RootHelperRegistration::registerHelper() never registers blind:
//   - enabled: alreadyEnabled; requiresApproval: requiresApproval; unknown:
//     failed, and nothing else is done;
//   - notRegistered or notFound: the bundle check (the app bundle carries
//     the helper's property list, naming the helper and a bundle-relative
//     executable), then the trust check (the helper's executable is root's
//     alone, RootHelperBundle::registrationProblem), then the registrar's
//     registerService() once, then the status once more, which decides the outcome.
// Every refusal and every registrar error becomes `failed` with a text;
// registerHelper() never throws.
//
// The registrar is the system's service manager behind HelperRegistrar; the
// live ones are in HelperRegistrars.hpp. A registrar error carries a
// description, a domain and a code, shown as "<description> [<domain>
// <code>]".
//
// enclosingBundle() and checkBundle() read the file system (the property
// list through PropertyList::read, XML or binary). Every operation runs on the
// caller's thread and may block while the service manager answers.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace marnow {

enum class HelperStatus { notRegistered, enabled, requiresApproval, notFound, unknown };

// The case name: "notRegistered", "enabled", ...
std::string_view word(HelperStatus status) noexcept;

// Status values 0 to 3 as the service manager numbers them; any other value
// is unknown.
HelperStatus helperStatusFromValue(std::int64_t value) noexcept;

struct HelperRegistrationOutcome {
    struct Failed {
        std::string why;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Registered {
        friend bool operator==(const Registered&, const Registered&) = default;
    };
    struct AlreadyEnabled {
        friend bool operator==(const AlreadyEnabled&, const AlreadyEnabled&) = default;
    };
    struct RequiresApproval {
        friend bool operator==(const RequiresApproval&, const RequiresApproval&) = default;
    };
    std::variant<Failed, Registered, AlreadyEnabled, RequiresApproval> value;

    static HelperRegistrationOutcome failed(std::string why) { return {Failed{std::move(why)}}; }
    static HelperRegistrationOutcome registered() { return {Registered{}}; }
    static HelperRegistrationOutcome alreadyEnabled() { return {AlreadyEnabled{}}; }
    static HelperRegistrationOutcome requiresApproval() { return {RequiresApproval{}}; }

    // The failure's text, or nothing for the three successes.
    const std::string* failure() const noexcept;
    // "registered", "alreadyEnabled", "requiresApproval" or "failed".
    std::string_view word() const noexcept;

    friend bool operator==(const HelperRegistrationOutcome&, const HelperRegistrationOutcome&) = default;
};

// What a registrar throws when the service manager refuses.
class HelperRegistrarError : public std::exception {
  public:
    HelperRegistrarError(std::string description, std::string domain, std::int64_t code);

    const std::string& description() const noexcept { return description_; }
    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    // "<description> [<domain> <code>]", e.g. "Permission denied [posix 13]".
    const char* what() const noexcept override { return text_.c_str(); }

    // The posix-domain error of an errno value: strerror's text and the number.
    static HelperRegistrarError posix(int error);

  private:
    std::string description_;
    std::string domain_;
    std::int64_t code_;
    std::string text_;
};

class HelperRegistrar {
  public:
    virtual ~HelperRegistrar() = default;
    virtual HelperStatus status() const = 0;
    // Throws HelperRegistrarError when the service manager refuses.
    virtual void registerService() = 0;
    // The command that starts the helper by hand where registering only
    // records the registration and starts nothing; nothing where the
    // service manager starts it.
    virtual std::optional<std::string> manualStartCommand() const { return std::nullopt; }
};

class RootHelperRegistration {
  public:
    using ProblemCheck = std::function<std::optional<std::string>()>;

    RootHelperRegistration(std::shared_ptr<HelperRegistrar> registrar, ProblemCheck bundleCheck,
                           std::function<void()> openSettings, ProblemCheck trustCheck)
        : registrar_(std::move(registrar)),
          bundleCheck_(std::move(bundleCheck)),
          openSettings_(std::move(openSettings)),
          trustCheck_(std::move(trustCheck)) {}

    // Product::helperLabel + ".plist": the helper's property list in the
    // bundle's Contents/Library/LaunchDaemons.
    static std::string plistName();

    HelperStatus status() const { return registrar_->status(); }
    HelperRegistrationOutcome registerHelper() const;
    // The registrar's HelperRegistrar::manualStartCommand.
    std::optional<std::string> manualStartCommand() const { return registrar_->manualStartCommand(); }
    void openLoginItemsSettings() const {
        if (openSettings_) {
            openSettings_();
        }
    }

    // The ".app" folder that holds the executable at `executable` (links
    // resolved) in Contents/MacOS; nothing otherwise.
    static std::optional<std::string> enclosingBundle(const std::optional<std::string>& executable);
    // enclosingBundle() of this process's executable (/proc/self/exe).
    static std::optional<std::string> runningBundle();

    // Why the bundle cannot register the helper; nothing when it can.
    static std::optional<std::string> checkBundle(const std::optional<std::string>& bundle);

    // The helper's property list in a bundle: Label and BundleProgram when
    // the file reads as a property list whose top level is a dictionary;
    // nothing otherwise. A key that is missing or not a text stays empty.
    struct HelperPlist {
        std::optional<std::string> label;
        std::optional<std::string> bundleProgram;
    };
    static std::optional<HelperPlist> readHelperPlist(const std::string& bundle);

    // The production registration of the program running now: the live
    // registrar of its enclosing bundle, the bundle and trust checks of that
    // bundle, and an open-settings action that prints the systemctl command
    // that enables the helper. Built afresh on each call.
    static std::shared_ptr<RootHelperRegistration> production();

  private:
    std::shared_ptr<HelperRegistrar> registrar_;
    ProblemCheck bundleCheck_;
    std::function<void()> openSettings_;
    ProblemCheck trustCheck_;
};

}  // namespace marnow
