#include "core/safety/CommandWrappers.hpp"

namespace marnow {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

std::string unknownOption(std::string_view word, std::string_view name) {
    return "unknown option " + std::string(word) + " for " + std::string(name) +
           "; the job has no script to show";
}

}  // namespace

std::string expandTilde(std::string_view word, std::string_view home) {
    if (word == "~") {
        return std::string(home);
    }
    if (startsWith(word, "~/")) {
        return std::string(home) + std::string(word.substr(1));
    }
    return std::string(word);
}

bool isHomeForm(std::string_view word) noexcept {
    return word == "~" || startsWith(word, "~/");
}

std::string_view lastPathComponent(std::string_view word) noexcept {
    const std::size_t slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

const std::set<std::string, std::less<>>& wrapperNames() {
    static const std::set<std::string, std::less<>> names{"timeout", "gtimeout"};
    return names;
}

bool isStillpaneRunner(std::string_view word, std::string_view home) {
    const std::string expanded = expandTilde(word, home);
    return expanded == std::string(home) + std::string(StillpaneLauncher::runner) ||
           expanded == StillpaneLauncher::runner;
}

bool isStillpaneLauncher(const std::vector<std::string>& argv, std::size_t index, std::string_view home) {
    if (index > argv.size() || argv.size() - index != 4) {
        return false;
    }
    return isStillpaneRunner(argv[index], home) && argv[index + 3] == StillpaneLauncher::verb &&
           startsWith(lastPathComponent(expandTilde(argv[index + 1], home)), "python") &&
           expandTilde(argv[index + 2], home) == std::string(home) + std::string(StillpaneLauncher::script);
}

WrapperStep skipTimeoutOptions(const std::vector<std::string>& argv, std::size_t from,
                               std::string_view name) {
    std::size_t k = from;
    // The command's index; past the end when the options run out first.
    std::size_t command = argv.size();
    while (k < argv.size()) {
        const std::string& word = argv[k];
        if (!startsWith(word, "-") || word == "-") {
            command = k + 1;
            break;
        }
        if (word == "--") {
            command = k + 2;
            break;
        }
        if (word == "--foreground" || word == "--preserve-status" || word == "-v" || word == "--verbose") {
            k += 1;
        } else if (word == "-k" || word == "-s" || word == "--kill-after" || word == "--signal") {
            k += 2;
        } else if (startsWith(word, "--kill-after=") || startsWith(word, "--signal=") ||
                   (word.size() >= 3 && (startsWith(word, "-k") || startsWith(word, "-s")) &&
                    !startsWith(word, "--"))) {
            k += 1;
        } else {
            return WrapperStep::stop(unknownOption(word, name));
        }
    }
    if (command < argv.size()) {
        return WrapperStep::next(command, false);
    }
    return WrapperStep::stop(std::string(name) + " has no command to run");
}

WrapperStep skipEnvOptions(const std::vector<std::string>& argv, std::size_t from) {
    bool changesDirectory = false;
    std::size_t k = from;
    while (k < argv.size()) {
        const std::string& word = argv[k];
        if (word == "--") {
            if (k + 1 < argv.size()) {
                return WrapperStep::next(k + 1, changesDirectory);
            }
            return WrapperStep::stop("env has no command to run");
        }
        if (word == "-S" || word == "--split-string" || startsWith(word, "--split-string=") ||
            (startsWith(word, "-S") && !startsWith(word, "--"))) {
            return WrapperStep::stop("env " + word +
                                     " splits one argument into words, so the script is not a field "
                                     "of its own");
        }
        if (word == "-i" || word == "-" || word == "-0" || word == "-v" || word == "--ignore-environment" ||
            word == "--null" || word == "--debug") {
            k += 1;
        } else if (word == "-u" || word == "--unset") {
            k += 2;
        } else if (word == "-C" || word == "--chdir") {
            k += 2;
            changesDirectory = true;
        } else if (word == "-P") {
            return WrapperStep::stop(
                "env -P changes the PATH used to find the interpreter, so the program that runs is not the "
                "one "
                "named");
        } else if (startsWith(word, "--unset=")) {
            k += 1;
        } else if (startsWith(word, "--chdir=")) {
            k += 1;
            changesDirectory = true;
        } else if (startsWith(word, "-")) {
            return WrapperStep::stop(unknownOption(word, "env"));
        } else if (word.find('=') == std::string::npos || startsWith(word, "=")) {
            return WrapperStep::next(k, changesDirectory);
        } else {
            k += 1;
        }
    }
    return WrapperStep::stop("env has no command to run");
}

std::optional<WrapperEnvironments> wrapperEnvironments(const std::vector<std::string>& argv,
                                                       const EnvironmentMap& environment,
                                                       std::string_view home) {
    if (argv.empty()) {
        return std::nullopt;
    }
    WrapperEnvironments walk;
    walk.environment = environment;
    std::size_t i = 0;
    while (i < argv.size()) {
        if (i > 0) {
            walk.stages.push_back(WrapperStage{i, walk.environment});
        }
        if (isStillpaneLauncher(argv, i, home)) {
            i += 1;
            continue;
        }
        if (isStillpaneRunner(argv[i], home)) {
            return std::nullopt;
        }
        const std::string expanded = expandTilde(argv[i], home);
        const std::string_view name = lastPathComponent(expanded);
        if (wrapperNames().contains(name)) {
            const WrapperStep step = skipTimeoutOptions(argv, i + 1, name);
            const auto* next = step.ifNext();
            if (next == nullptr) {
                return std::nullopt;
            }
            i = next->index;
            continue;
        }
        if (name != "env") {
            return walk;
        }
        std::size_t k = i + 1;
        bool commandFound = false;
        while (k < argv.size()) {
            const std::string& word = argv[k];
            if (word == "--") {
                k += 1;
                commandFound = true;
                break;
            }
            if (word == "-i" || word == "-" || word == "--ignore-environment") {
                walk.environment.clear();
                k += 1;
            } else if (word == "-0" || word == "-v" || word == "--null" || word == "--debug") {
                k += 1;
            } else if (word == "-u" || word == "--unset") {
                if (k + 1 >= argv.size()) {
                    return std::nullopt;
                }
                walk.environment.erase(argv[k + 1]);
                k += 2;
            } else if (word == "-C" || word == "--chdir") {
                k += 2;
            } else if (startsWith(word, "--unset=")) {
                walk.environment.erase(word.substr(std::string_view("--unset=").size()));
                k += 1;
            } else if (startsWith(word, "--chdir=")) {
                k += 1;
            } else if (startsWith(word, "-")) {
                return std::nullopt;
            } else if (const std::size_t equals = word.find('=');
                       equals != std::string::npos && equals != 0) {
                walk.environment[word.substr(0, equals)] = word.substr(equals + 1);
                k += 1;
            } else {
                commandFound = true;
                break;
            }
        }
        if (!commandFound) {
            return std::nullopt;
        }
        i = k;
    }
    return std::nullopt;
}

}  // namespace marnow
