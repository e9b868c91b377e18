// DetectedPlistNotices: the launchd property lists the daemon saw appear or
// change and left alone (its `absorbed` notices of kind "detectedPlist"),
// as the job list's banner shows them, and the owner's dismissals of them.
//
// select(absorbed, dismissed) walks the daemon's notices in their order and
// keeps an element only when it is an object with kind "detectedPlist",
// string label and plist and an integer at (a fraction or a float is not an
// integer); `system` counts only as the boolean true. Per property-list path
// the last notice wins, and it is dropped, together with any earlier one for
// the path, when its id (plist + "#" + at) was dismissed. The result is
// newest first; equal times by label in descending order (b before a).
//
// The dismissed file, <support>/dismissed-detected-plists.json, holds the
// ids of dismissed notices, oldest first, at most 500:
//
//   {
//     "ids" : [
//       "/Users/me/Library/LaunchAgents/x.plist#1740000000"
//     ],
//     "schema" : 1
//   }
//
// followed by one line feed (keys sorted, two-space indentation, a space on
// each side of every colon, slashes as they are). readDismissed() answers an
// empty list for a file that is missing, unreadable, not a regular file,
// not that object or of another schema. dismiss() appends the new ids in
// the order given, keeps the last 500 and writes the file atomically (an
// exclusively created 0600 temporary file beside it, then renamed over it);
// it never creates the support folder and reports nothing: a failed write
// only means the notices come back at the next refresh.
//
// Pure functions except readDismissed and dismiss, which touch only the
// given path. Callers serialise dismiss() with the readers of one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CtlClient.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow::ui {

struct DetectedPlistItem {
    std::string label;
    std::string plist;
    // Seconds since 1970, as the daemon stamped the notice.
    std::int64_t at = 0;
    // The list lies in a system-wide folder; the banner does not show it.
    bool system = false;

    // plist + "#" + at in decimal.
    std::string id() const;
    // {"at", "label", "plist", "system"}.
    JSONValue toJSON() const;

    friend bool operator==(const DetectedPlistItem&, const DetectedPlistItem&) = default;
};

struct DetectedPlistNotices {
    DetectedPlistNotices() = delete;

    static constexpr std::string_view fileName = "dismissed-detected-plists.json";
    static constexpr std::size_t maxDismissed = 500;
    static constexpr std::int64_t schema = 1;

    // supportDir + "/dismissed-detected-plists.json".
    static std::string dismissedPath(std::string_view supportDir);

    // The `absorbed` array of an answer to the `absorbed` verb; nullptr when
    // the exchange failed, the daemon answered an error or no result, the
    // result is not a non-empty object or its `absorbed` is not an array.
    static const JSONValue::Array* absorbedList(const CtlSendResult& answer) noexcept;

    static std::vector<DetectedPlistItem> select(const JSONValue::Array& absorbed,
                                                 const std::vector<std::string>& dismissed);

    static std::vector<std::string> readDismissed(const std::string& path);
    // The file's bytes for these ids, newline included.
    static std::string encodeDismissed(const std::vector<std::string>& ids);
    // Never throws; an empty list leaves the file untouched.
    static void dismiss(const std::string& path, const std::vector<DetectedPlistItem>& items) noexcept;
};

}  // namespace marnow::ui
