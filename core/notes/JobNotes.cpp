/*
 * Turns a JSON object of job notes keyed by label into JobNotes and back, and works out the name
 * to show for a job. Decoding checks one note at a time through the field readers, which throw
 * JobNotesError at the first problem, so a caller gets either the complete set or an exception.
 * Name lookup goes from a stored note to its trimmed display name and, failing that, to a name
 * built from the label itself. That last path splits the label into words and upper-cases the
 * first character of each with ICU, which works on the UTF-8 bytes.
 */
#include "core/notes/JobNotes.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include "core/json/JSON.hpp"
#include "core/text/SafeText.hpp"
#include "core/text/UTF8.hpp"

namespace marnow {
namespace {

// The claim holds because decode fills a local object and returns it only after the last note has
// passed.
constexpr const char* kNothingRead = "; no notes were read";

// `problem` continues the sentence after the quoted label, so it must begin with a verb: job note
// "a.b.c" has no "reason"; no notes were read. The label comes from the input and is therefore
// escaped before it goes into the message.
[[noreturn]] void throwInvalidNote(std::string_view label, std::string_view problem) {
    std::string message = "job note \"" + SafeText::escape(label, false) + "\" ";
    message += problem;
    message += kNothingRead;
    throw JobNotesError(JobNotesError::Kind::invalidNote, std::move(message));
}

// The phrases carry their article because callers place them straight into a sentence.
std::string kindOf(const JSONValue& value) {
    switch (value.kind()) {
        case JSONValue::Kind::Bool:
            return "a boolean";
        case JSONValue::Kind::Int:
        case JSONValue::Kind::Double:
            return "a number";
        case JSONValue::Kind::String:
            return "a string";
        case JSONValue::Kind::Array:
            return "an array";
        case JSONValue::Kind::Object:
            return "an object";
        case JSONValue::Kind::Null:
            return "null";
    }
    return "a value";
}

// The member `key` of a note, or nullptr when it is missing or null.
const JSONValue* member(const JSONValue& note, std::string_view key) {
    const JSONValue* value = note.find(key);
    return value == nullptr || value->isNull() ? nullptr : value;
}

// Nothing for a missing or null member; a value of another type throws rather than being
// converted. An empty string counts as a value.
std::optional<std::string> optionalString(const JSONValue& note, std::string_view label,
                                          std::string_view key) {
    const JSONValue* value = member(note, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->isString()) {
        throwInvalidNote(label, "has \"" + std::string(key) + "\" " + kindOf(*value) + ", not a string");
    }
    return value->asString();
}

// Null is reported as missing, but an empty string passes. The dereference below cannot fail: the
// member was just found non-null, so optionalString returns a value or throws.
std::string requiredString(const JSONValue& note, std::string_view label, std::string_view key) {
    if (member(note, key) == nullptr) {
        throwInvalidNote(label, "has no \"" + std::string(key) + "\"");
    }
    return *optionalString(note, label, key);
}

// An integer of seconds. A number written with a fraction or an exponent is
// taken when its value is a whole number that fits 64 bits.
std::optional<std::int64_t> optionalInteger(const JSONValue& note, std::string_view label,
                                            std::string_view key) {
    const JSONValue* value = member(note, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (const auto* integer = value->ifInt()) {
        return *integer;
    }
    if (const auto* number = value->ifDouble()) {
        constexpr double kTwoTo63 = 9223372036854775808.0;
        // The range check must come before the cast, which is undefined for a value that does not
        // fit. The upper bound is exclusive because 2^63 is one past the largest 64-bit integer,
        // while -2^63 fits. So 3.6e3 gives 3600 and 0.5 is refused; NaN fails the first comparison
        // and infinity the range.
        if (std::trunc(*number) == *number && *number >= -kTwoTo63 && *number < kTwoTo63) {
            return static_cast<std::int64_t>(*number);
        }
        throwInvalidNote(label,
                         "has \"" + std::string(key) + "\" that is not a whole number of seconds in range");
    }
    throwInvalidNote(label, "has \"" + std::string(key) + "\" " + kindOf(*value) + ", not an integer");
}

// The order of the reads decides which problem is reported when a note has several. Other keys are
// ignored, and recommendedMode may be any string.
JobNote noteFromJSON(const JSONValue& value, std::string_view label) {
    if (!value.isObject()) {
        throwInvalidNote(label, "is " + kindOf(value) + ", not an object");
    }
    JobNote note;
    note.displayName = optionalString(value, label, "displayName");
    note.summary = requiredString(value, label, "summary");
    note.recommendedMode = requiredString(value, label, "recommendedMode");
    note.recommendedInterval = optionalInteger(value, label, "recommendedInterval");
    note.calendar = optionalString(value, label, "calendar");
    note.reason = requiredString(value, label, "reason");
    return note;
}

// White space and line breaks as trimmed from display names: the space
// separators (Zs), tab, line feed to carriage return, U+0085, and the line
// and paragraph separators.
bool isWhiteSpaceOrNewline(UChar32 c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
           u_charType(c) == U_SPACE_SEPARATOR;
}

// The result is a view into `text`, which must outlive it. `first` and `end` start crossed, so
// empty or all-blank text gives an empty view. For "  Mail " they become 2 and 6, which selects
// "Mail".
std::string_view trimmed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t first = text.size();
    std::size_t end = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        UChar32 c;
        U8_NEXT(bytes, at, text.size(), c);
        // A negative code point marks ill-formed UTF-8; such bytes count as content and are kept.
        if (c < 0 || !isWhiteSpaceOrNewline(c)) {
            first = std::min(first, start);
            end = at;
        }
    }
    return first < end ? text.substr(first, end - first) : std::string_view();
}

// The length in bytes of the first grapheme cluster of `word` (not empty).
std::size_t firstGraphemeLength(icu::BreakIterator* characters, std::string_view word) {
    const auto scalarLength = [&] {
        std::size_t at = 0;
        UChar32 c;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(word.data()), at, word.size(), c);
        (void)c;
        return at;
    };
    // Without an iterator the first code point stands in for the cluster, so a combining mark
    // after it is not included.
    if (characters == nullptr) {
        return scalarLength();
    }
    UErrorCode status = U_ZERO_ERROR;
    const auto length = static_cast<std::int64_t>(std::min<std::size_t>(word.size(), INT32_MAX));
    std::unique_ptr<UText, decltype(&utext_close)> text(utext_openUTF8(nullptr, word.data(), length, &status),
                                                        &utext_close);
    // Boundaries over a UTF-8 UText are byte offsets, so the result can be used directly with
    // substr. For "e" followed by U+0301 it is 3: one byte plus two.
    characters->setText(text.get(), status);
    const std::int32_t end = U_SUCCESS(status) ? characters->following(0) : icu::BreakIterator::DONE;
    if (end <= 0) {
        return scalarLength();
    }
    return static_cast<std::size_t>(end);
}

// `word` with its first character upper-cased. A first character that is not
// well-formed UTF-8 is left as it is.
std::string capitalized(icu::BreakIterator* characters, std::string_view word) {
    const std::size_t head = firstGraphemeLength(characters, word);
    std::string out;
    if (isWellFormedUTF8(word.substr(0, head))) {
        icu::UnicodeString upper =
            icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(head)));
        // The root locale keeps the result the same on every machine; Turkish rules, for instance,
        // would turn "i" into a dotted capital. The upper-case form may differ in length, as "ß"
        // becomes "SS", so the text is rebuilt rather than changed in place.
        upper.toUpper(icu::Locale::getRoot());
        upper.toUTF8String(out);
    } else {
        out.assign(word.substr(0, head));
    }
    out.append(word.substr(head));
    return out;
}

// Pieces of `text` between any of `separators`, empty pieces dropped.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The loop also runs with start equal to the size, where it finds an empty piece and drops it;
    // start then passes the size and the loop ends. "a..b" split at "." gives "a" and "b".
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

}  // namespace

// Absent optional fields are left out rather than written as null; decoding treats both alike.
JSONValue JobNote::toJSON() const {
    JSONValue::Object object{
        {"summary", summary},
        {"recommendedMode", recommendedMode},
        {"reason", reason},
    };
    if (displayName) {
        object["displayName"] = *displayName;
    }
    if (recommendedInterval) {
        object["recommendedInterval"] = static_cast<long long>(*recommendedInterval);
    }
    if (calendar) {
        object["calendar"] = *calendar;
    }
    return JSONValue(std::move(object));
}

JobNotes JobNotes::decode(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed.ok()) {
        throw JobNotesError(JobNotesError::Kind::notJSON,
                            "job notes are not JSON (" + parsed.error().message + ")" + kNothingRead);
    }
    const JSONValue& root = parsed.value();
    const auto* members = root.ifObject();
    if (members == nullptr) {
        throw JobNotesError(
            JobNotesError::Kind::notAnObject,
            "job notes must be one JSON object of notes by job label, not " + kindOf(root) + kNothingRead);
    }
    JobNotes notes;
    for (const auto& [label, value] : *members) {
        notes.entries.emplace(label, noteFromJSON(value, label));
    }
    return notes;
}

std::string JobNotes::encode() const {
    JSONValue::Object object;
    for (const auto& [label, note] : entries) {
        object.emplace(label, note.toJSON());
    }
    return json::write(JSONValue(std::move(object)), json::kFileStyle);
}

// Replacement is by whole note, not by field: if the overriding note has no displayName, the one
// from this set is lost. Labels found in only one of the two sets are kept.
JobNotes JobNotes::overriddenBy(const JobNotes& override) const {
    JobNotes merged = *this;
    for (const auto& [label, note] : override.entries) {
        merged.entries.insert_or_assign(label, note);
    }
    return merged;
}

// The pointer refers into `entries`, so it must not be used after that entry or this object is
// gone.
const JobNote* JobNotes::find(std::string_view label) const noexcept {
    const auto entry = entries.find(label);
    return entry == entries.end() ? nullptr : &entry->second;
}

std::string JobNotes::displayName(std::string_view label) const {
    return displayName(label, find(label));
}

// A display name of nothing but white space is treated like a missing one, so the shown name does
// not come out blank because of it.
std::string JobNotes::displayName(std::string_view label, const JobNote* note) {
    if (note != nullptr && note->displayName) {
        const std::string_view name = trimmed(*note->displayName);
        if (!name.empty()) {
            return std::string(name);
        }
    }
    return fallbackName(label);
}

std::string JobNotes::fallbackName(std::string_view label) {
    std::vector<std::string_view> pieces = split(label, ".");
    // Drops the first two parts only when something remains after them: "com.example.mail-sync"
    // becomes "Mail Sync", while "example.backup" becomes "Example Backup". Empty parts are
    // already gone and do not count.
    if (pieces.size() > 2) {
        pieces.erase(pieces.begin(), pieces.begin() + 2);
    }
    std::vector<std::string_view> words;
    for (const auto piece : pieces) {
        for (const auto word : split(piece, " -_")) {
            words.push_back(word);
        }
    }
    // Reached when only separators are left, as for "a.b.-"; the label is then returned unchanged.
    if (words.empty()) {
        return std::string(label);
    }

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // A null iterator makes firstGraphemeLength fall back to code points, so a name is still
    // produced.
    if (U_FAILURE(status)) {
        characters.reset();
    }
    std::string name;
    for (const auto word : words) {
        if (!name.empty()) {
            name += ' ';
        }
        name += capitalized(characters.get(), word);
    }
    return name;
}

}  // namespace marnow
