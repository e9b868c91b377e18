// ImportWizardSettings: the part of the runner settings the launchd import
// wizard needs. A plain value; built by RunnerSettings::importWizardSettings().
#pragma once

#include <cstdint>

namespace marnow {

struct ImportWizardSettings {
    // Days the trash proof of a trashed job file is kept before it is pruned.
    std::int64_t trashRetentionDays = 30;

    friend bool operator==(const ImportWizardSettings&, const ImportWizardSettings&) = default;
};

}  // namespace marnow
