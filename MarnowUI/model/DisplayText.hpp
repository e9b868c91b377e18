// DisplayText: how text that the app does not control reaches the screen.
//
// Labels, paths, arguments, notes and every message of the daemon, the
// helper, the job store or the system pass through here before they become a
// text element, a tooltip, a title or a message line: escaped to one line by
// SafeText (control, format and other invisible characters become visible
// escapes) and, where the view has room for a bounded amount only, cut to a
// number of user-perceived characters (extended grapheme clusters, counted
// through ICU as the control tool counts them) with a trailing "…".
//
//   plain("abc", 2)     "a…"
//   plain("a\nb", 4)    "a\\nb" (the line feed counts two)
//   plain("\x1b", 10)   "\\x1b"
//   full(text)          the escaped text, never cut
//
// The cut comes after escaping, so escapes count towards the length and a
// cut may fall inside one; it never splits a grapheme (a flag, an emoji
// with modifiers, a letter with its marks).
//
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace marnow::ui {

struct DisplayText {
    DisplayText() = delete;

    // The single-line escaped form of `text`, at most `maxLength`
    // characters (the first maxLength - 1 and "…" when longer). Callers pass
    // 1 or more; 0 is treated as 1.
    static std::string plain(std::string_view text, std::size_t maxLength);
    // The single-line escaped form of `text`, whole.
    static std::string full(std::string_view text);

    // U+2026, one character.
    static constexpr std::string_view ellipsis = "\u2026";
};

}  // namespace marnow::ui
