/*
 * Turns the OnDisk summary of a job file into two texts: a padded multi-line block and a single
 * approval line. reviewText collects key-value rows in display order and hands them to block,
 * which escapes and aligns them, while statement joins its fields directly and passes free text
 * through visible or replaces it with a hash. Both take their short hashes from shortHash and
 * argvHash, so the values in the block can be compared with those in the line. The name tables are
 * function-local statics filled on first use, and nothing else is kept between calls.
 */
#include "core/store/ApprovalReview.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

#include "core/Product.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "core/text/ASCIICase.hpp"
#include "core/text/LeadingCharacters.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The number of user-perceived characters (extended grapheme clusters) of
// `text`; bytes that are not UTF-8 count one each, and so does every byte
// when the segmentation library fails.
std::size_t graphemeCount(std::string_view text) {
    // Empty text is answered before a break iterator is created.
    if (text.empty()) {
        return 0;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // The iterator's positions are 32-bit, so longer text falls back to its byte count.
    if (U_FAILURE(status) || !characters || text.size() > static_cast<std::size_t>(INT32_MAX)) {
        return text.size();
    }
    // The UText reads the bytes in place, so `text` has to stay alive while the iterator runs. The
    // deleter closes it on every return path.
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status), &utext_close);
    characters->setText(utext.get(), status);
    // Also catches a failed utext_openUTF8: ICU calls do nothing when handed a status that already
    // failed, so one check covers both.
    if (U_FAILURE(status)) {
        return text.size();
    }
    std::size_t count = 0;
    characters->first();
    // Each step lands on the next cluster boundary, so the steps equal the clusters: "e" followed
    // by U+0301 takes one step and counts 1.
    while (characters->next() != icu::BreakIterator::DONE) {
        ++count;
    }
    return count;
}

// Full Unicode lower-casing (root locale).
std::string lowercased(std::string_view text) {
    // Pure ASCII needs no conversion to UTF-16 and back.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return asciiLowercase(text);
    }
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale gives the same result under every user language. Turkish rules would turn
    // "I" into a dotless i, which matches no table name.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// The title line (escaped), then "  key<pad>  value" per pair, keys and
// values escaped to one line and padded to the widest key.
std::string block(const std::string& title, const Pairs& pairs) {
    Pairs escaped;
    std::size_t keyWidth = 0;
    // Escaping can lengthen a key, so widths are measured on the escaped form. This needs a full
    // pass before the first row can be padded.
    for (const auto& [key, value] : pairs) {
        escaped.emplace_back(SafeText::escape(key, false), SafeText::escape(value, false));
        keyWidth = std::max(keyWidth, graphemeCount(escaped.back().first));
    }
    std::string out = SafeText::escape(title, false) + "\n";
    for (const auto& [key, value] : escaped) {
        // The subtraction cannot wrap, because keyWidth is the largest of these same counts. With
        // a widest key of "argv[0]" (7), "dir" gets 4 blanks and then the fixed 2.
        out += "  " + key + std::string(keyWidth - graphemeCount(key), ' ') + "  " + value + "\n";
    }
    return out;
}

constexpr std::string_view kSeparator = " \u00b7 ";
constexpr std::string_view kStaysOff = "no \u2014 it stays off after approval";
// Counted in grapheme clusters, not bytes.
constexpr std::size_t kDisplayWidth = 1000;
constexpr std::string_view kDotRefusal =
    "its program path has a '.' or '..' component, so it cannot be shown honestly in an approval prompt";

// The Unicode scalars of `text`; a byte that is not part of valid UTF-8 is
// U+FFFD.
std::vector<UChar32> scalars(std::string_view text) {
    std::vector<UChar32> out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    // No increment here: U8_NEXT moves `i` past what it read, and sets `c` negative for ill-formed
    // input.
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

// Appends one code point as UTF-8, at most 4 bytes. A value with no UTF-8 form, such as a
// surrogate, sets `error` and adds nothing.
void appendScalar(std::string& out, UChar32 c) {
    char buffer[4];
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, 4, c, error);
    if (!error) {
        out.append(buffer, static_cast<std::size_t>(length));
    }
}

// A byte test is enough, since every byte of a multi-byte UTF-8 sequence is 0x80 or above.
// Ill-formed bytes count too, and scalars later turns them into U+FFFD, so nonASCIINote agrees
// with this answer.
bool hasNonASCII(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Changes only a to z, independent of locale; bytes of non-ASCII characters pass through
// untouched.
std::string upperASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Tries the standard Unicode name, then the alias. The status is reset for each try because ICU
// skips its work on a failed one.
std::string characterName(UChar32 c) {
    char buffer[256];
    for (UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length = u_charName(c, choice, buffer, sizeof buffer, &status);
        if (U_SUCCESS(status) && length > 0) {
            return std::string(buffer, static_cast<std::size_t>(length));
        }
    }
    return "unnamed";
}

// Compared with upper-cased names, so an entry with a lower-case letter would never match.
const std::set<std::string, std::less<>>& dangerousNames() {
    static const std::set<std::string, std::less<>> names = {
        "BASH_ENV",      "ENV",          "PATH",           "PYTHONPATH", "PYTHONSTARTUP",
        "PYTHONHOME",    "NODE_OPTIONS", "NODE_PATH",      "PERL5LIB",   "PERL5OPT",
        "PERL5DB",       "RUBYOPT",      "RUBYLIB",        "ZDOTDIR",    "SHELLOPTS",
        "BASHOPTS",      "PS4",          "PROMPT_COMMAND", "IFS",        "JAVA_TOOL_OPTIONS",
        "_JAVA_OPTIONS", "HOME",         "TMPDIR",         "GCONV_PATH", "CDPATH",
        "GLOBIGNORE",    "LANG",         "LC_ALL",         "LOCPATH",    "NLSPATH",
        "MALLOC_CONF"};
    return names;
}

// Each covers a whole family of variables, "LD_" for instance matching LD_PRELOAD. These must be
// upper case as well.
constexpr std::string_view kDangerousPrefixes[] = {
    "DYLD_", "LD_", "BASH_FUNC_", "GIT_", "XDG_", "NPM_CONFIG_", "PIP_", "PYTHON", "RUBY", "PERL", "JAVA"};

// Stored lower-cased because isInterpreter lower-cases its argument; "R" and "Rscript" would
// otherwise never be found.
const std::set<std::string, std::less<>>& interpreterNames() {
    static const std::set<std::string, std::less<>> names = [] {
        const char* const raw[] = {
            "sh",    "bash",       "zsh",   "dash",   "ksh",  "fish",      "csh",    "tcsh", "python", "pypy",
            "perl",  "ruby",       "node",  "deno",   "bun",  "osascript", "awk",    "gawk", "mawk",   "nawk",
            "sed",   "php",        "lua",   "tclsh",  "wish", "expect",    "swift",  "env",  "xargs",  "nice",
            "nohup", "caffeinate", "sudo",  "arch",   "time", "timeout",   "script", "make", "gmake",  "pwsh",
            "R",     "Rscript",    "julia", "groovy", "java", "osacompile"};
        std::set<std::string, std::less<>> set;
        for (const char* name : raw) {
            set.insert(lowercased(name));
        }
        return set;
    }();
    return names;
}

}  // namespace

const std::string& ApprovalReview::promptPrefix() {
    static const std::string prefix = std::string(Product::displayName) + ": ";
    return prefix;
}

// Leaves a value bare only when each byte is a letter, a digit or in the short punctuation list.
// Anything else, including a blank, "$" or a non-ASCII byte, is put in single quotes. An empty
// value becomes '' so that the argument stays visible.
std::string ApprovalReview::shellQuoted(std::string_view value) {
    const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    });
    if (plain) {
        return std::string(value);
    }
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and the quote reopened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

std::string ApprovalReview::visible(std::string_view text) {
    std::string out;
    for (UChar32 c : scalars(text)) {
        if (c == ' ') {
            out += "\u2423";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c >= 0x21 && c <= 0x7E) {
            // Backslash and double quote also lie in this range, so their branches have to come
            // first.
            out.push_back(static_cast<char>(c));
        } else {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out;
}

// Positions count scalars from zero, not bytes or clusters, and ASCII characters advance them too:
// in "café" with a precomposed é the position is 3. The first three are described and the rest
// only counted, so five give " (+2 more)".
std::optional<std::string> ApprovalReview::nonASCIINote(std::string_view text) {
    std::vector<std::string> described;
    std::size_t counted = 0;
    std::size_t position = 0;
    for (UChar32 c : scalars(text)) {
        if (c >= 0x80) {
            ++counted;
            if (described.size() < 3) {
                char code[16];
                std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
                described.push_back(std::string(code) + " " + characterName(c) + " at position " +
                                    std::to_string(position));
            }
        }
        ++position;
    }
    if (counted == 0) {
        return std::nullopt;
    }
    std::string note = "contains non-ASCII: ";
    for (std::size_t i = 0; i < described.size(); ++i) {
        note += (i == 0 ? "" : "; ") + described[i];
    }
    if (counted > 3) {
        note += " (+" + std::to_string(counted - 3) + " more)";
    }
    return note;
}

// A value of exactly 1000 clusters is returned whole; one of 1500 is cut and adds "argv[1] (500
// chars)" to `cut`. reviewText passes shell-quoted values, so the added quotes count towards the
// limit.
std::string ApprovalReview::cutForDisplay(std::string_view value, std::string_view key,
                                          std::vector<std::string>& cut) {
    const std::size_t length = graphemeCount(value);
    if (length <= kDisplayWidth) {
        return std::string(value);
    }
    const std::string left = std::to_string(length - kDisplayWidth);
    cut.push_back(std::string(key) + " (" + left + " chars)");
    return leadingCharacters(value, kDisplayWidth) + "\u2026(" + left + " more chars)";
}

std::string ApprovalReview::shortHash(std::string_view text) {
    return LedgerHash::sha256Hex(text).substr(0, 12);
}

// The length prefix keeps element borders in the hash: {"ab","c"} joins to "2:ab1:c" and
// {"a","bc"} to "1:a2:bc", where plain joining would give "abc" for both. Lengths are in bytes.
std::string ApprovalReview::argvHash(const std::vector<std::string>& argv) {
    std::string joined;
    for (const auto& element : argv) {
        joined += std::to_string(element.size()) + ":" + element;
    }
    return LedgerHash::sha256Hex(joined);
}

// Compares whole pieces between slashes, including the last one: "/usr/../bin/sh" matches,
// "/opt/a..b/.x" does not. Empty pieces from "//" are passed over.
bool ApprovalReview::hasDotComponent(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view piece =
            path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (piece == "." || piece == "..") {
            return true;
        }
        if (slash == std::string_view::npos) {
            return false;
        }
        start = slash + 1;
    }
}

// Only ASCII passes, so 64 scalars are also 64 bytes. statement prints such a label as it stands,
// because it holds no quote, blank or separator.
bool ApprovalReview::isPlainLabel(std::string_view label) {
    const auto all = scalars(label);
    return !all.empty() && all.size() <= 64 && std::all_of(all.begin(), all.end(), [](UChar32 c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

// The name is upper-cased first, so "Path" is treated like "PATH".
bool ApprovalReview::isDangerousEnvName(std::string_view name) {
    const std::string up = upperASCII(name);
    if (dangerousNames().count(up) != 0) {
        return true;
    }
    for (std::string_view prefix : kDangerousPrefixes) {
        if (up.starts_with(prefix)) {
            return true;
        }
    }
    // These two match anywhere in the name, so "MY_STARTUP_FILE" is flagged as well.
    return up.find("STARTUP") != std::string::npos || up.find("%%") != std::string::npos;
}

// Reduces an argument to a bare program name before the lookup: "/usr/bin/Python3.11" becomes
// "python3.11" and then "python". A path ending in a slash, or a name made only of digits and
// dots, leaves an empty string, which is not in the table.
bool ApprovalReview::isInterpreter(std::string_view argument) {
    const std::size_t slash = argument.rfind('/');
    const std::string base =
        lowercased(slash == std::string_view::npos ? argument : argument.substr(slash + 1));
    auto all = scalars(base);
    // Strips version endings. The Unicode numeric type also covers digits outside ASCII, so a name
    // ending in a superscript two is reduced too.
    while (!all.empty() &&
           (all.back() == '.' || u_getIntPropertyValue(all.back(), UCHAR_NUMERIC_TYPE) != U_NT_NONE)) {
        all.pop_back();
    }
    std::string rest;
    for (UChar32 c : all) {
        appendScalar(rest, c);
    }
    return interpreterNames().count(rest) != 0;
}

// Looks at every element, not just the program, so an interpreter started through a wrapper is
// found. A lone interpreter has no argument that could carry a script and is not flagged.
bool ApprovalReview::hasInlineScript(const std::vector<std::string>& argv) {
    return argv.size() >= 2 &&
           std::any_of(argv.begin(), argv.end(), [](const std::string& a) { return isInterpreter(a); });
}

// Warnings are built from the raw text and placed directly after the row they concern, so their
// positions refer to the real value and not to its quoted or cut form.
ApprovalReview::Text ApprovalReview::reviewText(const OnDisk& file) {
    Pairs rows;
    std::vector<std::string> cut;
    auto warnNonASCII = [&rows](const std::string& key, std::string_view text, std::string_view suffix = {}) {
        if (hasNonASCII(text)) {
            if (auto note = nonASCIINote(text)) {
                rows.emplace_back("warning " + key, *note + std::string(suffix));
            }
        }
    };

    // The label has no row, being the block's title, so its warning comes first. The program row
    // gets no warning of its own; the same text is checked as argv[0].
    warnNonASCII("label", file.label);
    rows.emplace_back("sha256", file.sha256);
    // size() is unsigned, so subtracting 1 from an empty argv would wrap to a huge number.
    const std::size_t args = file.argv.empty() ? 0 : file.argv.size() - 1;
    rows.emplace_back("dialog hashes", "sha256 " + file.sha256.substr(0, 12) + " prog-hash " +
                                           shortHash(file.program) + " argv-hash " +
                                           argvHash(file.argv).substr(0, 12) + " args " +
                                           std::to_string(args));
    rows.emplace_back("program", file.program);
    rows.emplace_back("runs as", file.runAs);
    rows.emplace_back("schedule", file.schedule);
    // True only when the flag is present and false. An empty optional compares unequal, so bytes
    // that did not decode get no such row.
    if (file.enabled == false) {
        rows.emplace_back("enabled", std::string(kStaysOff));
    }
    if (file.argv.empty()) {
        rows.emplace_back("argv", "-");
    }
    for (std::size_t i = 0; i < file.argv.size(); ++i) {
        const std::string key = "argv[" + std::to_string(i) + "]";
        rows.emplace_back(key, cutForDisplay(shellQuoted(file.argv[i]), key, cut));
        warnNonASCII(key, file.argv[i]);
    }
    rows.emplace_back("dir", file.workingDirectory.value_or("-"));
    if (file.workingDirectory) {
        warnNonASCII("dir", *file.workingDirectory);
    }
    rows.emplace_back("stdout", file.stdoutPath.value_or("-"));
    if (file.stdoutPath) {
        warnNonASCII("stdout", *file.stdoutPath);
    }
    rows.emplace_back("stderr", file.stderrPath.value_or("-"));
    if (file.stderrPath) {
        warnNonASCII("stderr", *file.stderrPath);
    }
    if (file.env.empty()) {
        rows.emplace_back("env", "-");
    }
    for (const EnvItem& item : file.env) {
        const std::string key = "env " + item.name;
        const bool secret = std::find(file.secretLiteralNames.begin(), file.secretLiteralNames.end(),
                                      item.name) != file.secretLiteralNames.end();
        // The order of these branches matters: the secret test stands before the literal one, so a
        // secret literal reaches neither the row, nor `cut`, nor a warning.
        if (item.keychainAccount) {
            rows.emplace_back(
                key, "keychain:" + *item.keychainAccount + "  (a reference; the secret is never shown)");
        } else if (secret) {
            rows.emplace_back(
                key,
                "ERROR: a literal value under a secret-looking name is not allowed (use a keychain "
                "reference); the value is not shown");
        } else if (item.value) {
            std::string shown = cutForDisplay(shellQuoted(*item.value), key, cut);
            // Added after cutting, so a long value cannot push the mark out of view.
            if (isDangerousEnvName(item.name)) {
                shown += "  DANGEROUS (changes how the program is loaded or started)";
            }
            rows.emplace_back(key, shown);
            warnNonASCII(key, *item.value);
        }
        // Applies to every variable, including references and withheld secrets, since only the
        // name is described.
        warnNonASCII(key, item.name, " in the name");
    }
    if (!file.valid) {
        std::string problems;
        for (std::size_t i = 0; i < file.problems.size(); ++i) {
            problems += (i == 0 ? "" : "; ") + file.problems[i];
        }
        rows.emplace_back("invalid", problems);
    }
    return Text{block(file.label, rows), std::move(cut)};
}

// On refusal `text` holds the reason instead of a statement, so callers must look at `refused`
// first. The line gives dangerous variables by name only; their values appear in reviewText alone.
ApprovalReview::Statement ApprovalReview::statement(const OnDisk& file) {
    if (hasDotComponent(file.program)) {
        return Statement{std::string(kDotRefusal), true};
    }
    std::vector<std::string> dangerous;
    for (const EnvItem& item : file.env) {
        if (isDangerousEnvName(item.name)) {
            dangerous.push_back(item.name);
        }
    }
    // Makes the line independent of the order in which `env` was filled.
    std::sort(dangerous.begin(), dangerous.end());

    const std::string sep(kSeparator);
    std::string line = promptPrefix() + "approve job sha256 " + file.sha256.substr(0, 12);
    line += sep + "prog-hash " + shortHash(file.program);
    line += sep + "argv-hash " + argvHash(file.argv).substr(0, 12);
    line += sep + "args " + std::to_string(file.argv.empty() ? 0 : file.argv.size() - 1);
    // The ordinary case is left out, so the field appears just for "root" or for the "-" of
    // undecoded bytes.
    if (file.runAs != "user") {
        line += sep + "runs-as " + visible(file.runAs);
    }
    if (hasInlineScript(file.argv)) {
        line += sep + "inline-script";
    }
    if (!dangerous.empty()) {
        line += sep + "env-flags ";
        for (std::size_t i = 0; i < dangerous.size(); ++i) {
            line += (i == 0 ? "" : ",") + visible(dangerous[i]);
        }
    }
    // A label such as "a b" is not plain and appears as its short hash instead.
    line += sep + (isPlainLabel(file.label) ? "label \"" + file.label + "\""
                                            : "label-hash " + shortHash(file.label));
    line += sep + "program \"" + visible(file.program) + "\"";
    // Starts at 1 because argv[0] is already shown as the program.
    if (file.argv.size() >= 2) {
        line += sep + "argv-rest";
        for (std::size_t i = 1; i < file.argv.size(); ++i) {
            line += " \"" + visible(file.argv[i]) + "\"";
        }
    }
    // A closing marker: a line displayed without it has been cut short.
    line += sep + "END";
    return Statement{std::move(line), false};
}

}  // namespace marnow
