#include "core/store/TrashName.hpp"

#include <charconv>
#include <climits>

namespace marnow {

std::optional<TrashNameParts> splitTrashName(std::string_view fileName) noexcept {
    constexpr std::string_view kSuffix = ".json";
    if (!fileName.ends_with(kSuffix) || fileName.starts_with('.')) {
        return std::nullopt;
    }
    const std::string_view stem = fileName.substr(0, fileName.size() - kSuffix.size());
    const auto lastDot = stem.rfind('.');
    if (lastDot == std::string_view::npos) {
        return std::nullopt;
    }
    TrashNameParts parts{stem.substr(0, lastDot), {}, std::nullopt};
    const std::string_view tail = stem.substr(lastDot + 1);

    // At most two pieces at the first hyphen, empty ones left out: "7-2"
    // gives 7 and 2, "-5" gives 5 alone, "7-" gives 7 alone.
    const auto hyphen = tail.find('-');
    if (hyphen == std::string_view::npos) {
        parts.first = tail;
        return parts;
    }
    const std::string_view before = tail.substr(0, hyphen);
    const std::string_view after = tail.substr(hyphen + 1);
    if (before.empty()) {
        parts.first = after;
    } else {
        parts.first = before;
        if (!after.empty()) {
            parts.second = after;
        }
    }
    return parts;
}

std::optional<std::int64_t> parseTrashNumber(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars takes no sign of its own here, so "+-5" and "--5" fail.
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) {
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

std::optional<TrashedJob> parseTrashName(std::string_view fileName, std::string_view trashDir) {
    const auto parts = splitTrashName(fileName);
    if (!parts) {
        return std::nullopt;
    }
    const auto removedAt = parseTrashNumber(parts->first);
    if (!removedAt) {
        return std::nullopt;
    }
    std::int64_t sequence = 0;
    if (parts->second) {
        const auto parsed = parseTrashNumber(*parts->second);
        if (!parsed) {
            return std::nullopt;
        }
        sequence = *parsed;
    }
    TrashedJob job;
    job.label = std::string(parts->label);
    job.fileName = std::string(fileName);
    job.removedAt = *removedAt;
    job.sequence = sequence;
    job.path = std::string(trashDir) + "/" + job.fileName;
    return job;
}

std::string trashFileName(std::string_view label, std::int64_t removedAt, std::int64_t sequence) {
    std::string name(label);
    name += '.';
    name += std::to_string(removedAt);
    if (sequence != 0) {
        name += '-';
        name += std::to_string(sequence);
    }
    name += ".json";
    return name;
}

bool trashedBefore(const TrashedJob& a, const TrashedJob& b) noexcept {
    if (a.removedAt != b.removedAt) {
        return a.removedAt > b.removedAt;
    }
    if (a.sequence != b.sequence) {
        return a.sequence > b.sequence;
    }
    return a.label > b.label;
}

}  // namespace marnow
