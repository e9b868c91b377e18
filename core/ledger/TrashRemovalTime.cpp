#include "core/ledger/TrashRemovalTime.hpp"

#include "core/store/TrashName.hpp"

namespace marnow {

std::optional<std::int64_t> trashRemovalTime(std::string_view fileName) noexcept {
    // The same reading of a trash name as the trash listing uses; the text
    // after the hyphen is not examined here.
    const auto parts = splitTrashName(fileName);
    if (!parts) {
        return std::nullopt;
    }
    return parseTrashNumber(parts->first);
}

}  // namespace marnow
