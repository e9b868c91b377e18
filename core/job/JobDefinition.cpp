/*
 * Leaves `enabled` out of a comparison by overwriting it in a copy, made only when the flags
 * differ.
 */
#include "core/job/JobDefinition.hpp"

namespace marnow {

bool JobDefinition::same(const JobDefinition& other) const {
    if (enabled == other.enabled) {
        return *this == other;
    }
    JobDefinition a = *this;
    a.enabled = other.enabled;
    return a == other;
}

}  // namespace marnow
