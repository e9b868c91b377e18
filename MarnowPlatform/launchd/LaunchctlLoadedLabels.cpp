#include "MarnowPlatform/launchd/LaunchctlLoadedLabels.hpp"

#include <vector>

#include "MarnowPlatform/launchd/LaunchctlRun.hpp"
#include "core/ipc/IPCCodec.hpp"
#include "launchd-text/LaunchctlDisabledLabels.hpp"

#ifndef MARNOW_LAUNCHCTL_PATH
#define MARNOW_LAUNCHCTL_PATH "/bin/launchctl"
#endif

namespace marnow {

const std::string& launchctlExecutable() {
    static const std::string path = MARNOW_LAUNCHCTL_PATH;
    return path;
}

std::optional<std::set<std::string>> LaunchctlLoadedLabels::parse(std::string_view text) {
    std::set<std::string> labels;
    bool sawHeader = false;
    bool anyLine = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        anyLine = true;
        std::vector<std::string_view> fields;
        std::size_t fieldStart = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', fieldStart);
            fields.push_back(line.substr(
                fieldStart, tab == std::string_view::npos ? std::string_view::npos : tab - fieldStart));
            if (tab == std::string_view::npos || fields.size() > 3) {
                break;
            }
            fieldStart = tab + 1;
        }
        if (fields.size() != 3) {
            continue;
        }
        if (fields[2] == "Label") {
            sawHeader = true;
        } else if (!fields[2].empty()) {
            labels.emplace(fields[2]);
        }
    }
    if (!anyLine || !sawHeader) {
        return std::nullopt;
    }
    return labels;
}

std::optional<std::set<std::string>> LaunchctlLoadedLabels::read(double timeoutSeconds,
                                                                 const std::string& executable,
                                                                 const BoundedRunClock& clock) {
    const std::optional<std::string> output =
        runLaunchctlCapturing({"list"}, executable, timeoutSeconds, clock);
    if (!output) {
        return std::nullopt;
    }
    return parse(*output);
}

std::optional<bool> LaunchctlLoadedLabels::isSystemLoaded(const std::string& label, double timeoutSeconds,
                                                          const std::string& executable,
                                                          const BoundedRunClock& clock) {
    if (!IPCCodec::isValidLabel(label)) {
        return std::nullopt;
    }
    const LaunchctlRun run = runLaunchctl(executable, {"print", "system/" + label}, timeoutSeconds,
                                          LaunchctlRun::Stream::standardOutput, clock);
    if (run.end != LaunchctlRun::End::exited) {
        return std::nullopt;
    }
    if (run.status == 0) {
        return true;
    }
    if (run.status == 113) {
        return false;
    }
    return std::nullopt;
}

std::optional<std::set<std::string>> LaunchctlDisabledLabels::parse(std::string_view text) {
    return LaunchdText::LaunchctlDisabledLabels::parse(text);
}

}  // namespace marnow
