// ImportWizardSettings: the part of the runner settings the launchd import
// wizard needs. A plain value; built by RunnerSettings::importWizardSettings().
#pragma once

#include <algorithm>
#include <cstdint>

namespace marnow {

struct ImportWizardSettings {
    static constexpr std::int64_t defaultTrashRetentionDays = 30;

    // Days the trash proof of a trashed job file is kept before it is pruned.
    std::int64_t trashRetentionDays = defaultTrashRetentionDays;

    // The retention in seconds; zero or negative days count as one day.
    double trashRetention() const noexcept {
        return static_cast<double>(std::max<std::int64_t>(trashRetentionDays, 1)) * 86400.0;
    }

    friend bool operator==(const ImportWizardSettings&, const ImportWizardSettings&) = default;
};

}  // namespace marnow
