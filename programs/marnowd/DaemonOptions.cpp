#include "programs/marnowd/DaemonOptions.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace marnow {

std::string DaemonOptionError::text() const {
    switch (kind) {
        case Kind::missing:
            return argument + " needs a value";
        case Kind::invalid:
            return argument + " has an invalid value";
        case Kind::unknown:
            return "unknown argument " + argument;
    }
    return "unknown argument " + argument;
}

namespace {

// The whole text as a double, by the standard decimal conversion; nothing
// for leading whitespace, trailing text or an empty value.
std::optional<double> wholeNumber(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::variant<DaemonOptions, DaemonOptionError> parseOptions(const std::vector<std::string>& arguments) {
    using Kind = DaemonOptionError::Kind;
    DaemonOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= arguments.size()) {
                return std::nullopt;
            }
            return arguments[++i];
        };
        if (argument == "--no-agents-dir") {
            options.agentsDir = std::optional<std::string>();
            continue;
        }
        if (argument == "--no-daemons-dir") {
            options.daemonsDir = std::optional<std::string>();
            continue;
        }
        if (argument != "--support-dir" && argument != "--agents-dir" && argument != "--daemons-dir" &&
            argument != "--shim" && argument != "--watchdog-seconds") {
            return DaemonOptionError{Kind::unknown, argument};
        }
        const auto given = value();
        if (!given) {
            return DaemonOptionError{Kind::missing, argument};
        }
        if (argument == "--support-dir") {
            options.supportDir = *given;
        } else if (argument == "--agents-dir") {
            options.agentsDir = std::optional<std::string>(*given);
        } else if (argument == "--daemons-dir") {
            options.daemonsDir = std::optional<std::string>(*given);
        } else if (argument == "--shim") {
            options.shim = *given;
        } else {
            const auto seconds = wholeNumber(*given);
            if (!seconds) {
                return DaemonOptionError{Kind::invalid, argument};
            }
            options.watchdogSeconds = *seconds;
        }
    }
    return options;
}

}  // namespace marnow
