// AbsorbedNotice: one entry of the owner's notice list (absorbed.json in the
// support directory): what happened to an external property list, a held
// job, the hash ledger or the Full Disk Access probe.
//
// The file is one JSON object {"notices": [...], "schema": 1}, written
// pretty-printed with sorted keys, slashes plain and one final line feed.
// Each notice is an object with `at` (integer seconds since 1970), `kind`,
// `label`, `plist`, `system`, `wasLoaded` (all required when read) and
// `detail`, `sha256` (left out when absent, optional when read); other keys
// are ignored.
//
// Pure; thread-safe as any value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/JSONValue.hpp"

namespace marnow {

struct AbsorbedNotice {
    std::string label;
    std::string kind;
    std::int64_t at = 0;
    std::string plist;
    bool system = false;
    bool wasLoaded = false;
    std::optional<std::string> detail;
    std::optional<std::string> sha256;

    friend bool operator==(const AbsorbedNotice&, const AbsorbedNotice&) = default;

    JSONValue toJSON() const;
    // Nothing when a required member is missing or of the wrong type.
    static std::optional<AbsorbedNotice> fromJSON(const JSONValue& value);
};

struct AbsorbedNoticeFile {
    static constexpr std::int64_t schema = 1;

    // The file's bytes for the list, oldest first.
    static std::string encode(const std::vector<AbsorbedNotice>& notices);
    // The notices of a file's bytes; empty for anything that is not a
    // schema-1 notice file.
    static std::vector<AbsorbedNotice> decode(std::string_view bytes);
};

// The most recent notice (from the end) that `match` accepts; nullptr when
// none does.
template <class Match>
const AbsorbedNotice* mostRecentNotice(const std::vector<AbsorbedNotice>& notices, Match match) {
    for (auto it = notices.rbegin(); it != notices.rend(); ++it) {
        if (match(*it)) {
            return &*it;
        }
    }
    return nullptr;
}

}  // namespace marnow
