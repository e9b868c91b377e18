/*
 * Converts settings values to and from the text of their fields and choices, and words what became
 * of a saved file. Prefix lists are cut at commas and line feeds, and each piece is trimmed by
 * decoding UTF-8 scalars from both ends. Thresholds are written and parsed without regard to the
 * user's locale, so both directions use a point as the decimal sign. Nice floors become a list of
 * choices with titles.
 */
#include "MarnowUI/model/SettingsTexts.hpp"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "MarnowUI/model/DisplayText.hpp"

namespace marnow::ui {
namespace {

// The Unicode space separators (general category Zs) and the tab.
bool isTrimmed(char32_t c) noexcept {
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The scalar that starts at `at` and its length in bytes; an invalid byte
// counts as itself, one byte long (it is never trimmed).
std::pair<char32_t, std::size_t> scalarAt(std::string_view text, std::size_t at) noexcept {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The leading bits give the length: 0xC2 >> 5 is 6, so two bytes. A continuation byte such as
    // 0x80 fits none of the patterns and gives 0.
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    // Also catches a sequence cut off by the end of the text, before the loop could read past it.
    if (length == 0 || at + length > text.size()) {
        return {0xFFFD, 1};
    }
    // The mask drops the length bits. For 0xC2 0xA0 it is 0x1F, leaving 2, and (2 << 6) | 0x20
    // gives 0xA0, the no-break space.
    char32_t value = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            return {0xFFFD, 1};
        }
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length};
}

std::string_view trimmed(std::string_view piece) {
    // From the front.
    while (!piece.empty()) {
        const auto [scalar, length] = scalarAt(piece, 0);
        if (!isTrimmed(scalar)) {
            break;
        }
        piece.remove_prefix(length);
    }
    // From the back: find the start of the last scalar.
    while (!piece.empty()) {
        std::size_t start = piece.size() - 1;
        // Steps back over continuation bytes, to four bytes from the end at most, the longest
        // UTF-8 sequence. For "a" followed by 0xE3 0x80 0x80 it stops at 0xE3, which decodes to
        // U+3000 and is trimmed.
        while (start > 0 && (static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80 &&
               piece.size() - start < 4) {
            --start;
        }
        const auto [scalar, length] = scalarAt(piece, start);
        // The scalar must end exactly where the piece ends. For a space followed by a stray 0x80
        // it does not, and the stray byte is kept.
        if (start + length != piece.size() || !isTrimmed(scalar)) {
            break;
        }
        piece.remove_suffix(length);
    }
    return piece;
}

bool isLeadingSpace(char c) noexcept {
    return c == '\0' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

std::string SettingsTexts::displayed(std::string_view text) {
    return DisplayText::plain(text, maxLength);
}

std::vector<std::string> SettingsTexts::parsePrefixes(std::string_view text) {
    std::vector<std::string> prefixes;
    std::size_t start = 0;
    // The bound includes the size, so the piece after a final separator is looked at too. With no
    // separator left, `start` becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",\n", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view piece = trimmed(text.substr(start, end - start));
        // Empty pieces are dropped, so "a, ,b," gives "a" and "b".
        if (!piece.empty()) {
            prefixes.emplace_back(piece);
        }
        start = end + 1;
    }
    return prefixes;
}

std::string SettingsTexts::joinedPrefixes(const std::vector<std::string>& prefixes) {
    std::string text;
    for (const auto& prefix : prefixes) {
        text += (text.empty() ? "" : ", ") + prefix;
    }
    return text;
}

std::vector<std::optional<std::int64_t>> SettingsTexts::niceFloorChoices(std::optional<std::int64_t> floor) {
    std::vector<std::int64_t> numbers(std::begin(niceFloorPresets), std::end(niceFloorPresets));
    // A floor outside the presets is added in its sorted place, so the current value can always be
    // chosen.
    if (floor && std::find(numbers.begin(), numbers.end(), *floor) == numbers.end()) {
        numbers.push_back(*floor);
        std::sort(numbers.begin(), numbers.end());
    }
    // The choice without a floor is put in after sorting, so it stays first.
    std::vector<std::optional<std::int64_t>> choices{std::nullopt};
    choices.insert(choices.end(), numbers.begin(), numbers.end());
    return choices;
}

std::string SettingsTexts::niceFloorTitle(std::optional<std::int64_t> floor) {
    if (!floor) {
        return "None (jobs keep their own priority)";
    }
    return "Nice " + std::to_string(*floor) + " or lower priority";
}

std::string SettingsTexts::thresholdText(double value) {
    char buffer[64];
    // Gives the shortest text that reads back as the same double, which fits well within the
    // buffer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // Marks whole numbers as decimals: 2 becomes "2.0", while 0.5 and 1e+22 stay as they are.
    // Infinity and NaN get no suffix.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::optional<double> SettingsTexts::parseThreshold(std::string_view text) {
    // strtod skips leading white space, so " 4" would pass the check for leftover characters
    // below.
    if (text.empty() || isLeadingSpace(text.front())) {
        return std::nullopt;
    }
    // Made once and kept for the life of the process, so later calls share it.
    static const locale_t posix = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod needs a terminating null, which a string_view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    const double x = ::strtod_l(copy.c_str(), &end, posix);
    // The whole text must be used up, so "1.5x" and "1.5 " give nothing.
    if (end != copy.c_str() + copy.size()) {
        return std::nullopt;
    }
    // Rounds to two decimals: 1.239 becomes 123.9, then 124, then 1.24. The range is not checked
    // here.
    return std::round(x * 100) / 100;
}

std::string SettingsTexts::reloadMessage(ReloadOutcome outcome) {
    switch (outcome) {
        case ReloadOutcome::reloaded:
            return "saved, the daemon applied the settings";
        case ReloadOutcome::daemonUnreachable:
            return "saved; the daemon is not running and applies the settings when it starts";
        case ReloadOutcome::rateLimited:
            return "saved; the daemon reloads at most once a second, press Save again to apply now";
        case ReloadOutcome::failed:
            return "saved; the daemon could not reload and applies the settings the next time it reloads";
        // Leaves the switch so that the last return serves both this outcome and a value outside
        // the enumerators.
        case ReloadOutcome::settingsKept:
            break;
    }
    return "saved, but the daemon refused the file and kept its old settings; see its log";
}

bool SettingsTexts::needsApply(ReloadOutcome outcome) noexcept {
    // An unreachable daemon is not among these, since it applies the settings when it starts.
    return outcome == ReloadOutcome::rateLimited || outcome == ReloadOutcome::failed ||
           outcome == ReloadOutcome::settingsKept;
}

}  // namespace marnow::ui
