// Any bytes given as settings.json either are refused with a RunnerSettingsError
// that has a message (and, for a wrong field, one of the record's keys), or
// give a valid record that encodes and decodes back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/settings/RunnerSettings.hpp"

namespace {

const std::set<std::string>& knownKeys() {
    static const std::set<std::string> keys = {
        "maxConcurrentRuns",   "loadGateEnabled",        "maxLoadPerCpu",      "niceFloor",
        "maxPriorityWait",     "maxLoadDeferral",        "editorBundleID",     "injectDefaultPath",
        "trashRetentionDays",  "networkWaitEnabled",     "networkWaitTimeout", "networkWaitExempt",
        "cutoverVerifyUptime", "healthFailureThreshold", "ownedPrefixes",      "detectExternalPlists",
    };
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using marnow::RunnerSettings;
    using marnow::RunnerSettingsError;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    RunnerSettings settings;
    try {
        settings = RunnerSettings::decode(text);
    } catch (const RunnerSettingsError& e) {
        if (e.message().empty() || e.reason().empty()) {
            std::abort();
        }
        if (e.kind() == RunnerSettingsError::Kind::invalid && knownKeys().count(e.key()) == 0) {
            std::abort();
        }
        return 0;
    }

    if (!settings.problems().empty()) {
        std::abort();
    }
    const std::string bytes = settings.encoded();
    if (bytes.empty() || bytes.back() != '\n') {
        std::abort();
    }
    if (!(RunnerSettings::decode(bytes) == settings)) {
        std::abort();
    }
    return 0;
}
