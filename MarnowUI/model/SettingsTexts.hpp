// The settings window's texts and the small decisions behind its fields.
//
//   parsePrefixes(text)   the owned label prefixes typed: split at "," and
//                         line feeds, each piece trimmed of Unicode space
//                         separators and tabs, empty pieces dropped; order
//                         and duplicates kept, forms not judged
//   joinedPrefixes(list)  the list joined with ", "
//   niceFloorChoices(f)   no floor, then 5, 10, 15, 19, with a floor that is
//                         none of them put in its sorted place
//   niceFloorTitle(f)     "None (jobs keep their own priority)", or
//                         "Nice 10 or lower priority"
//   thresholdText(x)      the shortest decimal that reads back as x, with
//                         ".0" after an integral value (2.5, 2.0)
//   parseThreshold(text)  the number typed, or nothing: the text must not
//                         begin with white space and the C library's
//                         strtod_l in the "C" locale must consume all of it
//                         (whatever the process locale; 1e1 and inf are
//                         numbers, "", " 2", "2 " and "2,5" are not); the
//                         number is x × 100 rounded half away from zero
//                         (std::round on the double, never through an
//                         integer) divided by 100
//   reloadMessage(o)      the outcome line of a save, by the daemon's answer
//
// Texts a session publishes pass the display rule, displayed(text): one
// escaped line of at most 300 characters.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MarnowUI/model/JobEditTexts.hpp"

namespace marnow::ui {

struct SettingsTexts {
    SettingsTexts() = delete;

    static constexpr std::size_t maxLength = 300;
    static constexpr std::int64_t niceFloorPresets[] = {5, 10, 15, 19};

    static std::string displayed(std::string_view text);

    static std::vector<std::string> parsePrefixes(std::string_view text);
    static std::string joinedPrefixes(const std::vector<std::string>& prefixes);

    static std::vector<std::optional<std::int64_t>> niceFloorChoices(std::optional<std::int64_t> floor);
    static std::string niceFloorTitle(std::optional<std::int64_t> floor);

    static std::string thresholdText(double value);
    static std::optional<double> parseThreshold(std::string_view text);

    static std::string reloadMessage(ReloadOutcome outcome);
    // Whether the daemon may not have applied the written settings yet.
    static bool needsApply(ReloadOutcome outcome) noexcept;

    static constexpr std::string_view notSavedPrefix = "not saved: ";
};

}  // namespace marnow::ui
