#include "core/daemon/FullDiskAccessStatus.hpp"

namespace marnow {

std::string_view rawValue(FullDiskAccessStatus status) noexcept {
    switch (status) {
        case FullDiskAccessStatus::granted:
            return "granted";
        case FullDiskAccessStatus::missing:
            return "missing";
        case FullDiskAccessStatus::unknown:
            return "unknown";
    }
    return "unknown";
}

std::optional<FullDiskAccessStatus> fullDiskAccessStatus(std::string_view raw) noexcept {
    for (const auto status :
         {FullDiskAccessStatus::granted, FullDiskAccessStatus::missing, FullDiskAccessStatus::unknown}) {
        if (raw == rawValue(status)) {
            return status;
        }
    }
    return std::nullopt;
}

}  // namespace marnow
