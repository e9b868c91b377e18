/*
 * Turns the shim's argument list into a ShimOptions value, or throws ShimError at the first
 * problem. One loop reads option and value pairs up to "--", checks each value but the label's on
 * the spot, and takes the rest as the program vector. The label and the program path are checked
 * after the loop, so their errors appear only once the options before "--" were accepted. Numbers
 * go through decimal(), whose empty result parse() turns into the option's own message.
 */
#include "core/launch/ShimOptions.hpp"

#include <charconv>
#include <limits>
#include <string_view>

#include "core/launch/StateLabel.hpp"

namespace marnow {

namespace {

// A decimal integer with an optional leading sign, nothing else, in range
// of T.
template <class T>
std::optional<T> decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // One sign was stripped above, so a second one ("+-5") or a lone sign is refused here.
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    // "-0" is accepted even for unsigned T; any other negative number needs a signed T.
    if (negative) {
        if (magnitude == 0) {
            return T{0};
        }
        if constexpr (std::numeric_limits<T>::is_signed) {
            const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
            if (magnitude > limit) {
                return std::nullopt;
            }
            // Negating magnitude - 1 and then subtracting 1 never leaves the range: for the lowest
            // int64, magnitude 2^63 gives -(2^63 - 1) - 1, while 2^63 itself would not fit in
            // int64.
            return static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
        } else {
            return std::nullopt;
        }
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::nullopt;
    }
    return static_cast<T>(magnitude);
}

// An embedded NUL is refused because a C path call would stop reading there and use a shorter
// path.
bool isAbsolutePath(const std::string& text) {
    return !text.empty() && text.front() == '/' && text.find('\0') == std::string::npos;
}

}  // namespace

const std::set<std::uint32_t>& ShimOptions::knownQoSClasses() {
    static const std::set<std::uint32_t> known{9, 17, 21, 25};
    return known;
}

ShimOptions ShimOptions::parse(const std::vector<std::string>& arguments) {
    ShimOptions options;
    std::optional<std::string> label;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") {
            options.program.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
            break;
        }
        const bool known = argument == "--label" || argument == "--sidecar" || argument == "--cwd" ||
                           argument == "--nice" || argument == "--iopol" || argument == "--qos";
        if (!known) {
            throw ShimError("unknown option " + argument);
        }
        if (i + 1 >= arguments.size()) {
            throw ShimError(argument + " needs a value");
        }
        // The next argument is taken as the value whatever it looks like: in "--label -- --", the
        // first "--" is the label and the second ends the options.
        const std::string& value = arguments[++i];
        if (argument == "--label") {
            // Checked only after the loop, so a later valid label can replace a bad one; the other
            // options fail at their first bad value.
            label = value;
        } else if (argument == "--sidecar" || argument == "--cwd") {
            if (!isAbsolutePath(value)) {
                throw ShimError(argument + " must be an absolute path");
            }
            (argument == "--sidecar" ? options.sidecarPath : options.workingDirectory) = value;
        } else if (argument == "--nice") {
            const auto nice = decimal<std::int64_t>(value);
            if (!nice || *nice < -20 || *nice > 20) {
                throw ShimError("--nice must be -20...20");
            }
            options.nice = *nice;
        } else if (argument == "--iopol") {
            const auto policy = decimal<std::int32_t>(value);
            if (!policy || (*policy != 0 && *policy != 3)) {
                throw ShimError("--iopol must be 0 or 3");
            }
            options.ioPolicy = *policy;
        } else {
            const auto qos = decimal<std::uint32_t>(value);
            if (!qos || knownQoSClasses().count(*qos) == 0) {
                throw ShimError("--qos is not a known QoS class");
            }
            options.qos = *qos;
        }
    }
    if (!label) {
        throw ShimError("--label is required");
    }
    if (!isValidStateLabel(*label)) {
        throw ShimError("--label '" + *label + "' is not a valid label");
    }
    options.label = std::move(*label);
    // Also reached when "--" never appeared, since only that branch fills program.
    if (options.program.empty()) {
        throw ShimError("missing program after --");
    }
    if (options.program.front().empty() || options.program.front().front() != '/') {
        throw ShimError("program must be an absolute path");
    }
    return options;
}

}  // namespace marnow
