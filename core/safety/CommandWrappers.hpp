// Command wrappers: programs at the front of a job's argv that only wrap the
// real command (env, timeout/gtimeout, and the Stillpane launcher form), and
// how to step over them.
//
// Two kinds of callers:
//   - the script resolver needs the index of the wrapped command and whether
//     the working directory changes on the way (skipEnvOptions,
//     skipTimeoutOptions, isStillpaneLauncher), and refuses to guess where
//     env would split or re-route the command;
//   - the launch-target and code-loading rules need the environment each
//     wrapped command receives (wrapperEnvironments).
//
// Pure functions over argv, the home folder and a variable map; no file is
// touched. Safe from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace marnow {

using EnvironmentMap = std::map<std::string, std::string>;

// "~" becomes home; "~/x" becomes home + "/x"; every other word ("~user/x"
// included) is returned unchanged. home is used exactly as given.
std::string expandTilde(std::string_view word, std::string_view home);

// Whether a word is written in the home's short form ("~" or "~/..."), the
// form expandTilde replaces. Nothing in a launch replaces it: exec, the
// loader and the interpreters read such a word as a relative path, from the
// working folder.
bool isHomeForm(std::string_view word) noexcept;

// The part after the last slash (the whole word when it holds none; a
// trailing slash gives an empty text).
std::string_view lastPathComponent(std::string_view word) noexcept;

// The result of stepping over one wrapper's own words.
struct WrapperStep {
    // The wrapped command starts at `index`; `changesDirectory` is true when
    // the wrapper changes the working directory before running it.
    struct Next {
        std::size_t index = 0;
        bool changesDirectory = false;
        bool operator==(const Next&) const = default;
    };
    // The wrapper cannot be looked through; `reason` is a sentence for the
    // user.
    struct Stop {
        std::string reason;
        bool operator==(const Stop&) const = default;
    };

    std::variant<Next, Stop> value;

    static WrapperStep next(std::size_t index, bool changesDirectory) {
        return {Next{index, changesDirectory}};
    }
    static WrapperStep stop(std::string reason) { return {Stop{std::move(reason)}}; }

    const Next* ifNext() const noexcept { return std::get_if<Next>(&value); }
    const Stop* ifStop() const noexcept { return std::get_if<Stop>(&value); }

    bool operator==(const WrapperStep&) const = default;
};

struct WrapperStage {
    // The argv index of a command reached after a wrapper.
    std::size_t index = 0;
    // The environment that command receives.
    EnvironmentMap environment;
    bool operator==(const WrapperStage&) const = default;
};

struct WrapperEnvironments {
    // One entry per command reached after a wrapper, in argv order.
    std::vector<WrapperStage> stages;
    // The environment of the final program (the first non-wrapper).
    EnvironmentMap environment;
    bool operator==(const WrapperEnvironments&) const = default;
};

// The time-limit wrappers: "timeout" and "gtimeout".
const std::set<std::string, std::less<>>& wrapperNames();

// The Stillpane launcher: its runner executable, the launcher script under
// the home folder, and the verb.
struct StillpaneLauncher {
    static constexpr std::string_view runner =
        "/Applications/StillpaneRunner.app/Contents/MacOS/StillpaneRunner";
    static constexpr std::string_view script = "/Projects/scripts/still_pane.py";
    static constexpr std::string_view verb = "run";
};

// After tilde expansion the word is the runner, at the root or under home.
bool isStillpaneRunner(std::string_view word, std::string_view home);

// Exactly four words remain from `index`: the runner, a python interpreter,
// the launcher script under home and "run". The runner then counts as a
// wrapper and the command goes on at index + 1.
bool isStillpaneLauncher(const std::vector<std::string>& argv, std::size_t index, std::string_view home);

// Steps over "timeout [options] duration" from `from` (the index after the
// wrapper word). `name` is the wrapper's own name, used in reasons.
WrapperStep skipTimeoutOptions(const std::vector<std::string>& argv, std::size_t from, std::string_view name);

// Steps over env's options and assignments from `from`. Refuses -S (split
// string), -P (alternate PATH) and options it does not know.
WrapperStep skipEnvOptions(const std::vector<std::string>& argv, std::size_t from);

// Follows the wrapper chain of argv from `environment`, applying each env
// wrapper's assignments, removals and clearing. Nothing when argv is empty or
// the chain cannot be followed (an option env would interpret in a way not
// modelled here, a wrapper without a command, the runner outside its launcher
// form). `home` is the home folder with no trailing slash.
std::optional<WrapperEnvironments> wrapperEnvironments(const std::vector<std::string>& argv,
                                                       const EnvironmentMap& environment,
                                                       std::string_view home);

}  // namespace marnow
