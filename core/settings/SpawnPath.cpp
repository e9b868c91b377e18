#include "core/settings/SpawnPath.hpp"

#include <vector>

namespace marnow {

namespace {

// A component as compared with the sbin folders: trailing slashes dropped,
// but never below one character.
std::string_view comparable(std::string_view component) noexcept {
    while (component.size() > 1 && component.back() == '/') {
        component.remove_suffix(1);
    }
    return component;
}

}  // namespace

std::string SpawnPath::baselinePath(bool injectDefaultPath, std::string_view home) {
    if (!injectDefaultPath) {
        return std::string(minimalPath);
    }
    while (home.size() > 1 && home.back() == '/') {
        home.remove_suffix(1);
    }
    // A relative or empty home would put a folder relative to the job's
    // working folder on its PATH; ":" would split the value.
    if (home.empty() || home.front() != '/' || home.find(':') != std::string_view::npos) {
        return std::string(defaultInjectedPath);
    }
    // The user's own folder comes last: any process of the user may put a
    // program there, and it must not take the place of a system one that an
    // approved job runs by its bare name.
    std::string path(defaultInjectedPath);
    path += ':';
    path += home == "/" ? "" : home;
    path += '/';
    path += userToolFolder;
    return path;
}

std::string SpawnPath::withSystemSbin(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = path.find(':', start);
        components.push_back(
            comparable(path.substr(start, colon == std::string_view::npos ? colon : colon - start)));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }

    std::string missing;
    for (const auto folder : systemSbin) {
        bool found = false;
        for (const auto component : components) {
            if (component == folder) {
                found = true;
                break;
            }
        }
        if (!found) {
            if (!missing.empty()) {
                missing += ':';
            }
            missing += folder;
        }
    }

    if (missing.empty()) {
        return std::string(path);
    }
    if (path.empty()) {
        return missing;
    }
    std::string result(path);
    result += ':';
    result += missing;
    return result;
}

}  // namespace marnow
