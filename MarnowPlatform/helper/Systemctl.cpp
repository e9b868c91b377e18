/*
 * Runs systemctl with a fixed scope and environment and turns the outcome into an exception or a
 * line of text. Both step() and answer() go through run(); step() is for commands that must
 * succeed and judges the exit status, while answer() is for queries and looks only at what was
 * printed.
 */
#include "MarnowPlatform/helper/Systemctl.hpp"

#include <unistd.h>

#include <cstdlib>

#include "MarnowPlatform/helper/RootHelperRegistration.hpp"

namespace marnow {
namespace {

// Each part brings its own leading space, so an empty scope adds nothing: "--user" and
// "daemon-reload" give "systemctl --user daemon-reload".
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        text += " " + part;
    }
    return text;
}

}  // namespace

std::string firstNonEmptyLine(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        // find gives npos for a last line without a newline; min turns that into the end of the
        // text. For "\r\nFailed\n" the first line shrinks to nothing and "Failed" is returned.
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

std::map<std::string, std::string> Systemctl::baseEnvironment() {
    return {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
            {"LANG", "C"},
            {"SYSTEMD_PAGER", ""},
            {"SYSTEMD_COLORS", "0"}};
}

std::map<std::string, std::string> Systemctl::userEnvironment() {
    std::map<std::string, std::string> environment = baseEnvironment();
    const auto copy = [&environment](const char* name) {
        const char* value = std::getenv(name);
        // An empty variable counts as unset, so an empty XDG_RUNTIME_DIR also gets the fallback,
        // /run/user/1000 for user 1000.
        if (value != nullptr && *value != '\0') {
            environment[name] = value;
            return true;
        }
        return false;
    };
    copy("HOME");
    copy("DBUS_SESSION_BUS_ADDRESS");
    if (!copy("XDG_RUNTIME_DIR")) {
        environment["XDG_RUNTIME_DIR"] = "/run/user/" + std::to_string(::getuid());
    }
    return environment;
}

BoundedRun Systemctl::run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> all = scopeArguments;
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runBounded(path, all, environment, "/", timeoutSeconds, monotonicNow, true);
}

void Systemctl::step(const std::vector<std::string>& arguments) const {
    const BoundedRun result = run(arguments);
    if (result.status == 0 && !result.launchError) {
        return;
    }
    const std::string what = "systemctl" + joined(scopeArguments) + joined(arguments);
    std::string description;
    // The order matters: a program that never started or was cut off has no dependable error
    // output, so those cases are named before standard error is consulted.
    if (result.launchError) {
        description = "cannot run " + path + ": " + *result.launchError;
    } else if (result.timedOut) {
        description = what + " did not finish in time";
    } else {
        description = firstNonEmptyLine(result.errorOutput);
        if (description.empty()) {
            description = what + " failed";
        }
    }
    throw HelperRegistrarError(description, "systemctl", result.status);
}

std::optional<std::string> Systemctl::answer(const std::vector<std::string>& arguments) const {
    const BoundedRun result = run(arguments);
    // An empty optional means that no answer was obtained; a program that ran but printed nothing
    // gives an empty string instead.
    if (result.launchError || result.timedOut) {
        return std::nullopt;
    }
    return firstNonEmptyLine(result.output);
}

}  // namespace marnow
