#include "core/absorption/ImporterRules.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/job/SecretName.hpp"

namespace marnow {
namespace {

struct VendorRow {
    std::string_view prefix;
    std::string_view reason;
};
constexpr std::array<VendorRow, 2> kVendorManaged{{
    {"com.cursor.", "vendor-managed (Cursor agent worker is rewritten by Cursor)"},
    {"io.vexp.", "vendor-managed (vexp tool rewrites its own plist)"},
}};

// The token forms, written from the public descriptions of each format.
// "Not preceded by a letter or digit" is the look-behind (?<![A-Za-z0-9]).
struct PatternRow {
    std::string_view kind;
    std::string_view expression;
};
constexpr std::array<PatternRow, 7> kSecretPatterns{{
    // A secret API key: "sk-" and at least 16 key characters.
    {"sk- style API key", R"((?<![A-Za-z0-9])sk-[A-Za-z0-9_\-]{16,})"},
    // GitHub: classic tokens ghp_/gho_/ghu_/ghs_/ghr_ and fine-grained
    // personal access tokens github_pat_.
    {"GitHub token", R"((?<![A-Za-z0-9])(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}))"},
    // Slack: xoxa-, xoxb-, xoxp-, xoxr-, xoxs-.
    {"Slack token", R"((?<![A-Za-z0-9])xox[abprs]-[A-Za-z0-9\-]{10,})"},
    // AWS access key id: AKIA and 16 upper-case letters or digits.
    {"AWS access key id", R"((?<![A-Za-z0-9])AKIA[A-Z0-9]{16})"},
    // A compact JSON Web Token: every encoded JSON header begins "eyJ".
    {"JWT", R"(eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\.)"},
    // The header line of a PEM private-key block of any key type.
    {"private key block", R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)"},
    {"bearer credential", R"((?i:bearer)\s+[A-Za-z0-9._~+/=\-]{20,})"},
}};

struct CompiledPattern {
    std::string_view kind;
    std::unique_ptr<icu::RegexPattern> pattern;
};

// Compiled once for the process; a pattern that does not compile is left out.
const std::vector<CompiledPattern>& compiledPatterns() {
    static const std::vector<CompiledPattern> patterns = [] {
        std::vector<CompiledPattern> out;
        for (const PatternRow& row : kSecretPatterns) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError where{};
            std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
                icu::UnicodeString::fromUTF8(
                    icu::StringPiece(row.expression.data(), static_cast<int32_t>(row.expression.size()))),
                0, where, status));
            if (U_SUCCESS(status) && compiled) {
                out.push_back({row.kind, std::move(compiled)});
            }
        }
        return out;
    }();
    return patterns;
}

bool isAsciiLetterOrDigit(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool looksLikeOpaqueToken(std::string_view text) noexcept {
    if (text.size() < 32) {
        return false;
    }
    bool upper = false;
    bool lower = false;
    bool digit = false;
    bool onlyHex = true;
    for (const char c : text) {
        if (!isAsciiLetterOrDigit(c) && c != '_' && c != '-') {
            return false;
        }
        upper = upper || (c >= 'A' && c <= 'Z');
        lower = lower || (c >= 'a' && c <= 'z');
        digit = digit || (c >= '0' && c <= '9');
        onlyHex = onlyHex && isHexDigit(c);
    }
    return !onlyHex && upper && lower && digit;
}

template <class Prefixes>
bool beginsWithAny(std::string_view label, const Prefixes& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [label](const auto& prefix) { return label.starts_with(std::string_view(prefix)); });
}

}  // namespace

std::string_view lastPathName(std::string_view path) noexcept {
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) {
        return path.empty() ? path : path.substr(0, 1);
    }
    const std::string_view trimmed = path.substr(0, end + 1);
    const std::size_t slash = trimmed.rfind('/');
    return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

bool isUnder(std::string_view path, std::span<const std::string> roots) noexcept {
    return std::any_of(roots.begin(), roots.end(), [path](const std::string& root) {
        return path == root ||
               (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
    });
}

bool isOwnerInterpreter(std::string_view program) noexcept {
    const std::string_view name = lastPathName(program);
    return name == "bash" || name == "sh" || name == "zsh" || name == "timeout" || name == "python" ||
           name.starts_with("python3") || name.starts_with("python2");
}

ScriptInfo scriptInfo(std::span<const std::string> argv) {
    ScriptInfo info;
    info.inlineCommand = std::find(argv.begin(), argv.end(), "-c") != argv.end();
    for (const std::string& element : argv) {
        if (element.starts_with('/') && !isOwnerInterpreter(element)) {
            info.scriptPath = element;
            break;
        }
    }
    return info;
}

std::vector<std::string> ownerScriptRoots(std::string_view home) {
    const std::string h(home);
    return {h + "/.claude",      h + "/scripts",  h + "/bin",          h + "/.local/bin",
            h + "/.local/share", h + "/.pellark", h + "/.corvane_ocr", h + "/Library/Application Support",
            h + "/Projects"};
}

std::vector<std::string> ownerProgramRoots(std::string_view home) {
    const std::string h(home);
    return {"/opt/homebrew/bin", "/usr/local/bin", h + "/bin", h + "/.local/bin", h + "/scripts"};
}

std::optional<std::string> foreignReason(std::string_view label, std::span<const std::string> argv,
                                         bool systemDaemon, std::string_view home,
                                         std::span<const std::string> daemonPrefixes,
                                         std::span<const std::string> ownerAppPrefixes) {
    for (const VendorRow& row : kVendorManaged) {
        if (label.starts_with(row.prefix)) {
            return std::string(row.reason);
        }
    }
    if (systemDaemon && !beginsWithAny(label, daemonPrefixes)) {
        return "system daemon not owned by the tessel";
    }
    if (argv.empty() || !argv.front().starts_with('/')) {
        return "no absolute program to run";
    }
    const std::string& program = argv.front();
    if (program.find(".app/Contents/") != std::string::npos) {
        if (beginsWithAny(label, ownerAppPrefixes)) {
            return std::nullopt;
        }
        return "vendor application";
    }
    if (isOwnerInterpreter(program)) {
        const ScriptInfo info = scriptInfo(argv);
        if (!info.scriptPath || isUnder(*info.scriptPath, ownerScriptRoots(home))) {
            return std::nullopt;
        }
        return "script outside the owner's script roots: " + *info.scriptPath;
    }
    if (isUnder(program, ownerProgramRoots(home))) {
        return std::nullopt;
    }
    return "program is not an owner interpreter or tessel binary: " + program;
}

std::optional<std::string> secretReason(std::string_view name, std::string_view value) {
    if (value.empty()) {
        return std::nullopt;
    }
    if (isSecretVariableName(name)) {
        return "secret-named variable";
    }
    return secretLiteralKind(value);
}

std::optional<std::string> secretLiteralKind(std::string_view text) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    for (const CompiledPattern& row : compiledPatterns()) {
        UErrorCode status = U_ZERO_ERROR;
        const std::unique_ptr<icu::RegexMatcher> matcher(row.pattern->matcher(unicode, status));
        if (U_FAILURE(status) || !matcher) {
            continue;
        }
        const bool found = matcher->find(0, status);
        if (U_SUCCESS(status) && found) {
            return std::string(row.kind);
        }
    }
    if (looksLikeOpaqueToken(text)) {
        return "opaque token-shaped value";
    }
    return std::nullopt;
}

}  // namespace marnow
