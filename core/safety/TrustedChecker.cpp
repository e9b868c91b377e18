/*
 * Works on raw text and paths alone: nothing here runs a checker or reads a file. For a check,
 * candidates() offers paths, accepts() judges the path one of them resolves to, and syntaxCheck()
 * turns the chosen checker into a command line. If that command fails, firstErrorLine() reduces
 * its output: it swaps the paths, cuts the text with splitLines(), trims each piece and caps the
 * line it picks. The text helpers step through UTF-8 by code point, so no cut falls inside a
 * well-formed character.
 */
#include "core/safety/TrustedChecker.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace marnow {

namespace {

constexpr std::size_t kMaxLineCharacters = 300;

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

bool isLineBreak(UChar32 c) noexcept {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// CR and LF are control characters, not space separators, so they are not trimmed here;
// splitLines() has already removed them from the pieces firstErrorLine() passes in.
bool isTrimmable(UChar32 c) noexcept {
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

// Trims tabs and Unicode space separators at both ends.
std::string trimmed(std::string_view line) {
    const auto length = static_cast<std::int32_t>(line.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(line.data(), next, length, c);
        if (!isTrimmable(c)) {
            break;
        }
        start = next;
    }
    // The backward walk stops at start, so a line of nothing but blanks ends with end equal to
    // start and gives an empty string. For a tab, a space, "a" and a space, start stops at 2 and
    // end at 3, leaving "a".
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(line.data(), start, previous, c);
        if (!isTrimmable(c)) {
            break;
        }
        end = previous;
    }
    return std::string(line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    // An empty search text matches at every position, so without this return the loop below would
    // never end.
    if (from.empty()) {
        return text;
    }
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Resumes after the inserted text, so a replacement that itself contains the search text
        // is not replaced again.
        at += to.size();
    }
    return text;
}

// The first 300 characters (code points) and "..." when the text is longer.
std::string capped(const std::string& text) {
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    std::size_t count = 0;
    while (at < length && count < kMaxLineCharacters) {
        U8_FWD_1(text.data(), at, length);
        ++count;
    }
    // Reaching the end means the text has at most 300 characters, so exactly 300 come back
    // unchanged, while 301 become the first 300 plus the dots.
    if (at >= length) {
        return text;
    }
    return text.substr(0, static_cast<std::size_t>(at)) + "...";
}

// The N of the first `", line N` in a line that begins `File "`.
std::optional<long long> tracebackLine(const std::string& line) {
    if (!startsWith(line, "File \"")) {
        return std::nullopt;
    }
    const std::size_t marker = line.find("\", line ");
    if (marker == std::string::npos) {
        return std::nullopt;
    }
    std::size_t at = marker + 8;
    std::string digits;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
        digits += line[at++];
    }
    // Any 18-digit number fits in a long long, so stoll below cannot throw out of range; a
    // 19-digit one might not fit.
    if (digits.empty() || digits.size() > 18) {
        return std::nullopt;
    }
    return std::stoll(digits);
}

}  // namespace

// Positions are byte offsets: start opens the current piece, here is where the break begins and at
// is just past it. With dropEmpty false, an empty text gives one empty piece, and a text ending in
// a break gives a final empty one.
std::vector<std::string> splitLines(std::string_view text, int maxSplits, bool dropEmpty) {
    std::vector<std::string> pieces;
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    std::int32_t at = 0;
    int splits = 0;
    while (at < length) {
        const std::int32_t here = at;
        UChar32 c = 0;
        U8_NEXT(text.data(), at, length, c);
        // Once the limit is reached no break counts any more, so the remainder stays one piece
        // with its breaks inside. Ill-formed UTF-8 reads as a negative c, which is no break, and
        // stays in its piece.
        if (!isLineBreak(c) || (maxSplits >= 0 && splits >= maxSplits)) {
            continue;
        }
        if (c == '\r' && at < length && text[static_cast<std::size_t>(at)] == '\n') {
            ++at;  // CR LF is one break
        }
        std::string_view piece =
            text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(here - start));
        if (!(dropEmpty && piece.empty())) {
            pieces.emplace_back(piece);
        }
        // A dropped empty piece still uses up a split: "\n\na\nb" with maxSplits 2 gives the
        // single piece "a\nb".
        ++splits;
        start = at;
    }
    std::string_view rest = text.substr(static_cast<std::size_t>(start));
    if (!(dropEmpty && rest.empty())) {
        pieces.emplace_back(rest);
    }
    return pieces;
}

std::string SyntaxCheck::firstErrorLine(ScriptKind kind, std::string_view output,
                                        std::string_view checkedFile, std::string_view displayPath) {
    // Paths are swapped before any line is chosen or capped, so the 300 characters are counted on
    // the text with the display path.
    const std::string text = replaceAll(std::string(output), checkedFile, displayPath);
    std::vector<std::string> lines;
    for (const std::string& piece : splitLines(text)) {
        std::string line = trimmed(piece);
        if (!line.empty()) {
            lines.push_back(std::move(line));
        }
    }
    if (lines.empty()) {
        return "the syntax check failed without a message";
    }
    std::string result = lines.front();
    if (kind == ScriptKind::python && lines.back().find("Error") != std::string::npos) {
        for (const std::string& line : lines) {
            if (auto number = tracebackLine(line)) {
                result = std::string(displayPath) + ": line " + std::to_string(*number) + ": " + lines.back();
                break;
            }
        }
    }
    return capped(result);
}

SyntaxCheck ScriptInterpreter::syntaxCheck(const std::string& file, const std::string& pycachePrefix,
                                           const std::optional<std::string>& checker) const {
    if (!checker) {
        return SyntaxCheck::noCheck();
    }
    switch (kind) {
        case ScriptKind::bash:
        case ScriptKind::sh:
        case ScriptKind::zsh:
            // With -n these shells parse the file without executing its commands.
            return SyntaxCheck::command(*checker, {"-n", file}, {});
        // py_compile compiles the script without running it but writes a bytecode file; the
        // variable sends that file under pycachePrefix instead of next to the script.
        case ScriptKind::python:
            return SyntaxCheck::command(*checker, {"-m", "py_compile", file},
                                        {{"PYTHONPYCACHEPREFIX", pycachePrefix}});
        case ScriptKind::osascript:
        case ScriptKind::node:
        case ScriptKind::perl:
        case ScriptKind::ruby:
            return SyntaxCheck::noCheck();
    }
    return SyntaxCheck::noCheck();
}

const std::map<ScriptKind, std::vector<std::string>>& TrustedChecker::candidates() {
    static const std::map<ScriptKind, std::vector<std::string>> table{
        {ScriptKind::bash, {"/bin/bash"}},
        {ScriptKind::sh, {"/bin/sh"}},
        {ScriptKind::zsh, {"/bin/zsh"}},
        {ScriptKind::python, {"/opt/homebrew/bin/python3.15", "/usr/bin/python3.15", "/usr/bin/python3.11"}},
    };
    return table;
}

// Shell paths must match in full. Python is matched by directory prefix and file name, so it may
// sit at any depth below an allowed directory.
bool TrustedChecker::accepts(ScriptKind kind, std::string_view realPath) {
    auto oneOf = [realPath](std::initializer_list<std::string_view> accepted) {
        return std::find(accepted.begin(), accepted.end(), realPath) != accepted.end();
    };
    switch (kind) {
        case ScriptKind::bash:
            return oneOf({"/bin/bash", "/usr/bin/bash"});
        case ScriptKind::sh:
            // Debian's /bin/sh is a link to dash.
            return oneOf({"/bin/sh", "/usr/bin/sh", "/usr/bin/dash"});
        case ScriptKind::zsh:
            return oneOf({"/bin/zsh", "/usr/bin/zsh"});
        case ScriptKind::python: {
            if (!(startsWith(realPath, "/opt/homebrew/") || startsWith(realPath, "/usr/bin/"))) {
                return false;
            }
            // Without this, /usr/bin/../../tmp/python3.15 would pass both the prefix test and the
            // name test.
            if (realPath.find("/../") != std::string_view::npos) {
                return false;
            }
            // The prefix test guarantees a slash, so rfind always finds one here.
            const std::size_t slash = realPath.rfind('/');
            const std::string_view name = realPath.substr(slash + 1);
            // The older name counts under /usr/bin/ alone: /opt/homebrew/bin/python3.11 is
            // refused.
            return name == "python3.15" || (name == "python3.11" && startsWith(realPath, "/usr/bin/"));
        }
        case ScriptKind::osascript:
        case ScriptKind::node:
        case ScriptKind::perl:
        case ScriptKind::ruby:
            return false;
    }
    return false;
}

}  // namespace marnow
