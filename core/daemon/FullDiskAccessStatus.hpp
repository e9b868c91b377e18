// FullDiskAccessStatus: whether this program may read the folders that only
// a program with Full Disk Access may read: granted, missing (the system
// refused) or unknown (anything else, including a probe that did not answer).
//
// Plain value; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace marnow {

enum class FullDiskAccessStatus { granted, missing, unknown };

// "granted", "missing", "unknown".
std::string_view rawValue(FullDiskAccessStatus status) noexcept;
// Exactly the three words; nothing for any other text.
std::optional<FullDiskAccessStatus> fullDiskAccessStatus(std::string_view raw) noexcept;

}  // namespace marnow
