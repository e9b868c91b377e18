/*
 * Turns script text, and the results of opening, checking and saving a script, into the rows and
 * sentences the editor shows. Both the numbered rows and the hidden-character warning cut the text
 * with splitLines, so they agree on what a line is. Results that can take several forms are worded
 * through std::visit, with one lambda for each form. The names of characters the text view would
 * alter come from a fixed table, which is searched first and then joined into a sentence. Nothing
 * is kept between calls.
 */
#include "MarnowUI/model/ScriptEditorTexts.hpp"

#include <charconv>
#include <variant>

#include "core/text/SafeText.hpp"

namespace marnow::ui {
namespace {

// Inherits the call operator of each lambda passed in, so that std::visit picks the lambda by the
// type of the alternative. An alternative that no lambda accepts does not compile, so a new one
// cannot go without wording.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduces the base types from the lambdas in the braces, since closure types have no name to write
// out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The UTF-8 forms of the characters the text view replaces.
struct Changed {
    // Searched for as plain bytes. In valid UTF-8 a whole encoded character cannot match in the
    // middle of another one, so no decoding is needed.
    std::string_view bytes;
    const char* name;
};
// The order here is the order of the names in the result, wherever the characters stand in the
// text.
constexpr Changed kChangedByEditor[] = {
    {"\r", "U+000D"},           {"\xC2\xA0", "U+00A0"},     {"\xE2\x80\xA8", "U+2028"},
    {"\xE2\x80\xA9", "U+2029"}, {"\xEF\xB7\x90", "U+FDD0"}, {"\xEF\xB7\x91", "U+FDD1"},
};

}  // namespace

std::vector<std::string_view> ScriptEditorTexts::splitLines(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // The previous byte is taken from the whole text. In "a\r\n\nb" the first line feed
        // follows a carriage return and stays in the piece, and the second splits, giving "a\r\n"
        // and "b".
        if (text[at] == '\n' && (at == 0 || text[at - 1] != '\r')) {
            pieces.push_back(text.substr(start, at - start));
            start = at + 1;
        }
    }
    // Runs for empty text and after a final line feed too, so the result holds at least one piece.
    // The pop_back in numberedLines relies on that.
    pieces.push_back(text.substr(start));
    return pieces;
}

std::vector<NumberedLine> ScriptEditorTexts::numberedLines(std::string_view text) {
    std::vector<NumberedLine> lines;
    // splitLines gives one empty piece for empty text, which would otherwise be numbered as row 1.
    if (text.empty()) {
        return lines;
    }
    std::vector<std::string_view> pieces = splitLines(text);
    // Must follow the same rule as splitLines. "a\n" gives "a" and an empty piece to drop, but
    // "a\r\n" is a single piece, and dropping it would lose the row.
    const bool endsWithLineFeed = text.back() == '\n' && (text.size() == 1 || text[text.size() - 2] != '\r');
    if (endsWithLineFeed) {
        pieces.pop_back();
    }
    lines.reserve(pieces.size());
    std::int64_t number = 0;
    for (const std::string_view piece : pieces) {
        lines.push_back(NumberedLine{++number, SafeText::escape(piece, true)});
    }
    return lines;
}

std::optional<std::string> ScriptEditorTexts::invisibleCharacterWarning(std::string_view text) {
    std::int64_t count = 0;
    for (const std::string_view line : splitLines(text)) {
        // The same call as in numberedLines, so a line counted here is one that the read view
        // shows altered.
        if (SafeText::escape(line, true) != line) {
            ++count;
        }
    }
    if (count == 0) {
        return std::nullopt;
    }
    return std::to_string(count) + (count == 1 ? " line contains" : " lines contain") +
           " invisible, bidirectional or control characters; the read view shows them escaped";
}

std::optional<std::int64_t> ScriptEditorTexts::argvIndex(std::string_view fieldPath) {
    constexpr std::string_view prefix = "argv[";
    // The shortest text let through is "argv[]", six bytes, whose empty index is turned down
    // below. For "argv[12]" the length is 8 - 5 - 1 = 2 digits.
    if (fieldPath.size() < prefix.size() + 1 || fieldPath.substr(0, prefix.size()) != prefix ||
        fieldPath.back() != ']') {
        return std::nullopt;
    }
    std::string_view digits = fieldPath.substr(prefix.size(), fieldPath.size() - prefix.size() - 1);
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a plus sign.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    // Also turns down a second sign. Without this loop "+-3" would lose its plus and then parse as
    // -3.
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // Parsed with its sign, so that the most negative value is in range.
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    // Overflow gives nothing rather than a clamped value: 9223372036854775808 is refused, while
    // -9223372036854775808 still fits.
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) {
        return std::nullopt;
    }
    return value;
}

std::string ScriptEditorTexts::refusalText(const SaveRefusal& refusal) {
    return refusal.message();
}

std::string ScriptEditorTexts::failureText(const ScriptFile::Failure& failure) {
    using F = ScriptFile::Failure;
    // std::visit needs the same return type from all the lambdas, which is why the bare literal is
    // wrapped in std::string.
    return std::visit(
        Overloaded{
            [](const F::NotFound& f) { return f.path + " does not exist"; },
            [](const F::Symlink& f) { return refusalText(SaveRefusal::symlink(f.target)); },
            [](const F::NotRegular& f) { return f.path + " is not a regular file"; },
            [](const F::TooLarge& f) {
                return "the script is " + std::to_string(f.bytes) +
                       " bytes; the editor opens and saves up to " + std::to_string(maxBytes) + " bytes";
            },
            [](const F::Refused& f) { return refusalText(f.refusal); },
            [](const F::Changed& f) { return f.message; },
            [](const F::SyntaxError& f) { return "syntax error: " + f.line; },
            [](const F::CheckUnavailable& f) { return "the syntax check could not run: " + f.message; },
            [](const F::IO& f) { return f.message; },
            [](const F::NotUTF8&) { return std::string("the file is not UTF-8 text"); },
        },
        failure.value());
}

std::string ScriptEditorTexts::repoLineText(const ScriptFile::RepoInfo& info) {
    using R = ScriptFile::RepoInfo;
    return std::visit(Overloaded{
                          [](const R::Repo& r) {
                              // The file's own state goes first. With both flags set only the
                              // file's changes are told, and "clean" needs both to be false.
                              const char* state = r.fileDirty   ? "this file has uncommitted changes"
                                                  : r.repoDirty ? "this file is committed; other files have "
                                                                  "uncommitted changes"
                                                                : "clean";
                              return "Repository " + r.root + ", branch " + r.branch + ": " + state;
                          },
                          [](const R::Unavailable& r) { return "Repository unknown: " + r.reason; },
                          [](const R::NotInRepo&) { return std::string("Not in a git repository"); },
                      },
                      info.value());
}

std::string ScriptEditorTexts::checkText(const ScriptFile::CheckResult& check) {
    using C = ScriptFile::CheckResult;
    return std::visit(Overloaded{
                          [](const C::Passed& c) { return "the syntax check passed (" + c.checker + ")"; },
                          [](const C::NotChecked& c) { return "not syntax-checked: " + c.reason; },
                      },
                      check.value());
}

std::string_view ScriptEditorTexts::reloadOutcomeText(ReloadOutcome outcome) noexcept {
    // The qualified name reaches the free function of the namespace. Unqualified, the name would
    // find this member and call itself without end.
    return marnow::ui::reloadOutcomeText(outcome);
}

std::vector<std::string> ScriptEditorTexts::charactersTheEditorChanges(std::string_view text) {
    std::vector<std::string> found;
    for (const Changed& changed : kChangedByEditor) {
        // A character is named once, however often it occurs.
        if (text.find(changed.bytes) != std::string_view::npos) {
            found.emplace_back(changed.name);
        }
    }
    return found;
}

std::optional<std::string> ScriptEditorTexts::editorChangesReason(std::string_view text) {
    const std::vector<std::string> found = charactersTheEditorChanges(text);
    if (found.empty()) {
        return std::nullopt;
    }
    std::string list;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // The last name is joined with "and", the ones between with commas: "U+000D and U+00A0",
        // or "U+000D, U+00A0 and U+2028".
        list += (i == 0 ? "" : (i + 1 == found.size() ? " and " : ", ")) + found[i];
    }
    return "this editor cannot keep the character" + std::string(found.size() == 1 ? " " : "s ") + list +
           " of this script unchanged; edit it with another editor";
}

}  // namespace marnow::ui
