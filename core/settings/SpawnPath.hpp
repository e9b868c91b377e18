// SpawnPath: the search path a job's process starts with.
//
// Every job's environment starts from a baseline PATH (baselinePath), which
// optionally includes the common tool folders: /usr/local/bin ahead of the
// system folders, and after them the user's own ~/.local/bin (where pip,
// pipx and hand-installed tools put programs on Linux), so that a program
// dropped there never shadows a system one of the same name. The spawn code
// lays the job's
// own environment values and resolved secrets over that baseline and then
// calls apply(), so whatever PATH the job ends up with still reaches the
// system's sbin folders. The launch-permission probe computes the same
// environment to find what a launch will execute.
//
// Constants and pure functions only; thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace marnow {

struct SpawnPath {
    SpawnPath() = delete;

    static constexpr std::string_view minimalPath = "/usr/bin:/bin:/usr/sbin:/sbin";
    static constexpr std::array<std::string_view, 2> systemSbin = {"/usr/sbin", "/sbin"};
    static constexpr std::array<std::string_view, 5> defaultToolFolders = {
        "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin",
    };
    // defaultToolFolders joined with colons.
    static constexpr std::string_view defaultInjectedPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    // The folder below the home folder that goes last in an injected PATH.
    static constexpr std::string_view userToolFolder = ".local/bin";

    // The PATH of every job's baseline environment. With the runner setting
    // injectDefaultPath on: defaultInjectedPath followed by `home`/.local/bin
    // (when `home` is an absolute path; trailing slashes dropped); off:
    // minimalPath.
    static std::string baselinePath(bool injectDefaultPath, std::string_view home = {});

    // `path` with the systemSbin folders it lacks appended in order. A
    // component matches a folder when it equals it after trailing slashes are
    // dropped (a lone slash stays). The value itself is never rewritten: its
    // order, empty components and trailing slashes stay, and a value that
    // lacks nothing comes back byte for byte.
    static std::string withSystemSbin(std::string_view path);

    // Replaces the value of the key "PATH" (exactly that spelling), when
    // present, with withSystemSbin of it. Works on any map from variable name
    // to value (std::map, std::unordered_map).
    template <typename Environment>
    static void apply(Environment& environment) {
        const auto entry = environment.find("PATH");
        if (entry != environment.end()) {
            entry->second = withSystemSbin(entry->second);
        }
    }

    // A copy of `environment` changed as apply() does.
    template <typename Environment>
    static Environment applying(Environment environment) {
        apply(environment);
        return environment;
    }
};

}  // namespace marnow
