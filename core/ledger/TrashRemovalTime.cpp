#include "core/ledger/TrashRemovalTime.hpp"

#include <charconv>

namespace marnow {

std::optional<std::int64_t> trashRemovalTime(std::string_view fileName) noexcept {
    constexpr std::string_view kSuffix = ".json";
    if (!fileName.ends_with(kSuffix) || fileName.starts_with('.')) {
        return std::nullopt;
    }
    const std::string_view stem = fileName.substr(0, fileName.size() - kSuffix.size());
    const auto lastDot = stem.rfind('.');
    if (lastDot == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view tail = stem.substr(lastDot + 1);

    // Split at the first hyphen into at most two pieces, leaving out empty
    // ones, and take the first: "-5" gives "5", "7-2" gives "7".
    std::string_view piece;
    if (const auto hyphen = tail.find('-'); hyphen == std::string_view::npos) {
        piece = tail;
    } else if (hyphen > 0) {
        piece = tail.substr(0, hyphen);
    } else {
        piece = tail.substr(1);
    }
    if (piece.empty()) {
        return std::nullopt;
    }

    bool negative = false;
    if (piece.front() == '+' || piece.front() == '-') {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    // from_chars takes no sign of its own here, so "+-5" and "--5" fail.
    if (piece.empty() || piece.front() < '0' || piece.front() > '9') {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), magnitude);
    if (error != std::errc() || end != piece.data() + piece.size()) {
        return std::nullopt;
    }
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > kMax + 1) {
            return std::nullopt;
        }
        return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace marnow
