// FullDiskAccessStatus: whether this program may read the folders that only
// a program with Full Disk Access may read: granted, missing (the system
// refused) or unknown (anything else, including a probe that did not answer).
//
// Plain value; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/text/RawValue.hpp"

namespace marnow {

enum class FullDiskAccessStatus { granted, missing, unknown };

template <>
struct RawValues<FullDiskAccessStatus> {
    static constexpr std::string_view typeName = "FullDiskAccessStatus";
    static constexpr std::array<std::pair<FullDiskAccessStatus, std::string_view>, 3> cases = {{
        {FullDiskAccessStatus::granted, "granted"},
        {FullDiskAccessStatus::missing, "missing"},
        {FullDiskAccessStatus::unknown, "unknown"},
    }};
};

}  // namespace marnow
