// SafeText: the display form of text that did not come from us.
//
// Labels, arguments, paths, environment values, log lines and error texts come
// from job files, property lists, peers and the system. Before any of them is
// printed to a terminal or shown in a window it goes through
// SafeText::escape, which turns every character that could hide, reorder or
// disguise text, or act on a terminal, into a visible escape, and leaves every
// ordinary character of any script unchanged.
//
// The text is read as UTF-8 and taken scalar by scalar. Each scalar is judged
// on its own, looking only at its neighbours in the input (never at their
// display forms):
//
//   tab, line feed     raw when `multiline`, else "\t" and "\n"
//   carriage return    always "\r" (so CR LF in multi-line text is "\r" + LF)
//   other C0, DEL, C1  "\x1b", "\x7f", "\x85" ... (two lower-case hex digits)
//   Hangul fillers     U+115F, U+1160, U+3164, U+FFA0: "\u{3164}"
//   Zl Zp Cc Cf Cs Co Cn, and the variation selectors U+FE00-U+FE0F and
//   U+E0100-U+E01EF    "\u{202e}" (lower-case hex, no leading zeros), with
//                      three exceptions kept as real text:
//     - U+FE0F directly after an emoji (a scalar with the Emoji property
//       above U+203B), as in U+2764 U+FE0F;
//     - U+200C or U+200D between two letters or marks (L*, M*) of one joining
//       script (Arabic, Devanagari ... Khmer; see SafeText.cpp);
//     - U+200D inside an emoji sequence: before it a skin-tone modifier, an
//       Emoji_Presentation scalar, an Emoji scalar above U+203B, or any
//       U+FE0F (whether or not that selector is itself kept); after it a
//       skin-tone modifier, an Emoji_Presentation scalar or an Emoji scalar
//       above U+203B.
//   everything else    unchanged (letters, marks, digits, punctuation, symbols
//                      and space separators of any script; the backslash too)
//
// Bytes that are not well-formed UTF-8 (stray continuation bytes, truncated
// or overlong sequences, encoded surrogates, values above U+10FFFF) are shown
// one byte at a time as "\xNN", so nothing invalid ever reaches a terminal. A
// joiner or selector next to such a byte is escaped, as at the edge of the
// text. The output is therefore always valid UTF-8.
//
// Escaping the output again changes nothing, with one exception: a U+200D
// kept after an escaped U+FE0F ("#" U+FE0F U+200D U+1F469 shows as
// "#\u{fe0f}", the joiner, then the emoji) is escaped by a second pass, which
// sees "}" before it. A third pass changes nothing.
//
// General categories and the Emoji / Emoji_Presentation properties come from
// the ICU library the program is linked with (ICU 72, Unicode 15.0, on
// Debian 12); one version serves the whole process.
//
// Stateless and pure: any number of threads may call it at once. It never
// fails (only an allocation failure can throw).
#pragma once

#include <string>
#include <string_view>

namespace marnow {

class SafeText {
  public:
    SafeText() = delete;

    // The display form of `text`. `multiline` is true for text shown as
    // several lines (tab and line feed stay as they are), false for text
    // shown on one line. An empty text gives an empty string.
    static std::string escape(std::string_view text, bool multiline);
};

}  // namespace marnow
