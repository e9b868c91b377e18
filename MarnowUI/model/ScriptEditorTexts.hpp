// The script editor's wording and its line model: the numbered lines of the
// read view, the hidden-character warning, the inline field path, and the
// texts of refusals, failures, syntax checks, repository states and reload
// outcomes.
//
// Lines: a script is split at every line feed that is a user-perceived
// character of its own. A carriage return directly before a line feed forms
// one grapheme cluster with it (and so does not split); every other line
// feed is a cluster of its own, since clusters always break before and after
// a line feed. So "a\r\nb" is one line holding "\r\n", "a\n\nb\n" three.
//
//   numberedLines("a\n\nb\n")   1 "a", 2 "", 3 "b"
//   numberedLines("\n")         1 ""
//   numberedLines("")           none
//
// The texts of refusals and failures are raw: callers escape and cut them
// (DisplayText::plain(…, 400)) before showing them.
//
// Pure functions; safe from any thread. The text passed in is UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MarnowPlatform/safety/ScriptFile.hpp"
#include "MarnowUI/model/JobEditTexts.hpp"
#include "core/safety/ScriptPolicy.hpp"

namespace marnow::ui {

// One row of the read view: `number` counts from 1, `text` is the line with
// hidden characters escaped (tabs and line feeds kept).
struct NumberedLine {
    std::int64_t number = 0;
    std::string text;

    friend bool operator==(const NumberedLine&, const NumberedLine&) = default;
};

struct ScriptEditorTexts {
    ScriptEditorTexts() = delete;

    // The editor's byte limit for a script, 1048576.
    static constexpr std::int64_t maxBytes = ScriptFile::maxBytes;

    // The pieces between line feeds, empty ones kept: n splitting line feeds
    // give n + 1 pieces. The views point into `text`.
    static std::vector<std::string_view> splitLines(std::string_view text);

    // The rows of the read view; a trailing line feed ends the last line
    // rather than starting an empty one.
    static std::vector<NumberedLine> numberedLines(std::string_view text);

    // "<n> line contains …" or "<n> lines contain invisible, bidirectional or
    // control characters; the read view shows them escaped", counting the
    // lines whose escaped form differs from the line; nothing for none.
    static std::optional<std::string> invisibleCharacterWarning(std::string_view text);

    // The index of "argv[<decimal>]" (an optional sign, then digits, within
    // the range of a 64-bit integer); nothing for any other text.
    static std::optional<std::int64_t> argvIndex(std::string_view fieldPath);

    static std::string refusalText(const SaveRefusal& refusal);
    static std::string failureText(const ScriptFile::Failure& failure);
    static std::string repoLineText(const ScriptFile::RepoInfo& info);
    // "the syntax check passed (<checker>)" or "not syntax-checked: <reason>".
    static std::string checkText(const ScriptFile::CheckResult& check);
    // How a saved inline script words the daemon's reload.
    static std::string_view reloadOutcomeText(ReloadOutcome outcome) noexcept;

    // The characters the app's text view cannot hold unchanged (it turns
    // carriage returns, line and paragraph separators and its frame marks
    // into line feeds, and no-break spaces into spaces), as "U+000D" …, in
    // code point order; empty when the text holds none of them.
    static std::vector<std::string> charactersTheEditorChanges(std::string_view text);
    // Why such a text is shown read only; nothing when it holds none.
    static std::optional<std::string> editorChangesReason(std::string_view text);
};

}  // namespace marnow::ui
