#include <unicode/unistr.h>

#include <cmath>
#include <string_view>

#include "MarnowPlatform/launchd/LaunchctlControl.hpp"
#include "MarnowPlatform/launchd/LaunchctlLoadedLabels.hpp"
#include "MarnowPlatform/launchd/LaunchctlRun.hpp"

namespace marnow {
namespace {

// The most standard-error bytes a failure message carries.
constexpr std::size_t kErrorBytes = 400;

// UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string decodeReplacing(std::string_view bytes) {
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string trimmed(const std::string& text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The whole seconds of a time-out, the fraction dropped.
std::string wholeSeconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) {
        return "0";
    }
    return std::to_string(static_cast<long long>(std::trunc(seconds)));
}

}  // namespace

void SystemLaunchctl::runChecked(const std::vector<std::string>& arguments, const std::string& executable,
                                 double timeout, const BoundedRunClock& clock) {
    const std::string verb = arguments.empty() ? std::string() : arguments.front();
    const LaunchctlRun run =
        runLaunchctl(executable, arguments, timeout, LaunchctlRun::Stream::standardError, clock);
    switch (run.end) {
        case LaunchctlRun::End::notStarted:
            throw MigrationAdapterError("cannot start " + executable + ": " + run.startError);
        case LaunchctlRun::End::timedOut:
            throw MigrationAdapterError("launchctl " + verb + " did not finish within " +
                                        wholeSeconds(timeout) + " s");
        case LaunchctlRun::End::exited:
            if (run.status == 0) {
                return;
            }
            break;
        case LaunchctlRun::End::signaled:
            break;
    }
    std::string message = "launchctl " + verb + " exited " + std::to_string(run.status);
    const std::string text = trimmed(decodeReplacing(std::string_view(run.output).substr(0, kErrorBytes)));
    if (!text.empty()) {
        message += ": " + text;
    }
    throw MigrationAdapterError(message);
}

std::string SystemLaunchctl::domain() const {
    return "gui/" + std::to_string(uid_);
}

std::string SystemLaunchctl::target(const std::string& label) const {
    return domain() + "/" + label;
}

std::optional<std::set<std::string>> SystemLaunchctl::loadedLabels() {
    const std::optional<std::string> text = runLaunchctlCapturing({"list"}, executable_, timeout_, clock_);
    if (!text) {
        return std::nullopt;
    }
    return LaunchctlLoadedLabels::parse(*text);
}

std::optional<std::set<std::string>> SystemLaunchctl::disabledLabels() {
    const std::optional<std::string> text =
        runLaunchctlCapturing({"print-disabled", domain()}, executable_, timeout_, clock_);
    if (!text) {
        return std::nullopt;
    }
    return LaunchctlDisabledLabels::parse(*text);
}

void SystemLaunchctl::bootout(const std::string& label) {
    runChecked({"bootout", target(label)}, executable_, timeout_, clock_);
}

void SystemLaunchctl::bootstrap(const std::string& plist) {
    runChecked({"bootstrap", domain(), plist}, executable_, timeout_, clock_);
}

void SystemLaunchctl::disable(const std::string& label) {
    runChecked({"disable", target(label)}, executable_, timeout_, clock_);
}

void SystemLaunchctl::enable(const std::string& label) {
    runChecked({"enable", target(label)}, executable_, timeout_, clock_);
}

}  // namespace marnow
