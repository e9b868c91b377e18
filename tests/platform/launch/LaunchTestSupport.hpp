// Shared by the launch tests: where the built shim and its test helpers
// are, and small readers of what a launched probe reported.
#pragma once

#include <dirent.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/TestSupport.hpp"

namespace marnow::test {

inline const std::string kShimPath = MARNOW_BINARY_DIR "/programs/marnow-exec/marnow-exec";
inline const std::string kProbePath = MARNOW_BINARY_DIR "/programs/marnow-exec/marnow-launch-probe";
inline const std::string kPreloadMarkerPath =
    MARNOW_BINARY_DIR "/programs/marnow-exec/libmarnow-preload-marker.so";

// The "key=value" lines of a probe report.
inline std::map<std::string, std::string> probeReport(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return values;
}

// The wait status of a child, waiting for it.
inline int waitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Whether the process ends (is gone or a zombie) within `wait`; false when it
// is still alive then.
inline bool endsWithin(pid_t pid, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!stat || !std::getline(stat, text)) {
            return true;
        }
        const std::size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() &&
            (text[close + 2] == 'Z' || text[close + 2] == 'X')) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

inline int openDescriptorCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
}

}  // namespace marnow::test
