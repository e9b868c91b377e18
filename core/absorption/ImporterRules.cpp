#include "core/absorption/ImporterRules.hpp"

#include <algorithm>
#include <array>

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

bool isAsciiLetterOrDigit(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The token forms, written from the public descriptions of each format, in
// the order they are tried; the first form found anywhere in the text names
// it. Each form is a prefix and runs of character classes, so one pass per
// form decides it without a regular-expression engine (which would load a
// library of its own into every program that checks a value). "Not preceded
// by a letter or digit" means the byte before is no ASCII letter or digit
// (the text is UTF-8: the last byte of any other character never is).

bool isUpperOrDigit(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isKeyCharacter(char c) noexcept {  // [A-Za-z0-9_-]
    return isAsciiLetterOrDigit(c) || c == '_' || c == '-';
}
bool isSlackCharacter(char c) noexcept {  // [A-Za-z0-9-]
    return isAsciiLetterOrDigit(c) || c == '-';
}
bool isPatCharacter(char c) noexcept {  // [A-Za-z0-9_]
    return isAsciiLetterOrDigit(c) || c == '_';
}
bool isBearerCharacter(char c) noexcept {  // [A-Za-z0-9._~+/=-]
    return isAsciiLetterOrDigit(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' ||
           c == '-';
}
bool isKeyHeaderCharacter(char c) noexcept {  // [A-Z ]
    return (c >= 'A' && c <= 'Z') || c == ' ';
}

// The length of the run of `in` characters at `from`.
template <class In>
std::size_t run(std::string_view text, std::size_t from, In in) noexcept {
    std::size_t end = from;
    while (end < text.size() && in(text[end])) {
        ++end;
    }
    return end - from;
}

bool notAfterLetterOrDigit(std::string_view text, std::size_t at) noexcept {
    return at == 0 || !isAsciiLetterOrDigit(text[at - 1]);
}

// True when some occurrence of `prefix` satisfies `rest` (given the position
// just after the prefix and the prefix's own position).
template <class Rest>
bool anyAfter(std::string_view text, std::string_view prefix, Rest rest) {
    for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
        if (rest(at + prefix.size(), at)) {
            return true;
        }
    }
    return false;
}

// "sk-" and at least 16 key characters: a secret API key.
bool hasSkKey(std::string_view text) {
    return anyAfter(text, "sk-", [text](std::size_t after, std::size_t at) {
        return notAfterLetterOrDigit(text, at) && run(text, after, isKeyCharacter) >= 16;
    });
}

// GitHub: classic tokens ghp_/gho_/ghu_/ghs_/ghr_ and fine-grained personal
// access tokens github_pat_.
bool hasGitHubToken(std::string_view text) {
    const bool classic = anyAfter(text, "gh", [text](std::size_t after, std::size_t at) {
        return notAfterLetterOrDigit(text, at) && after + 1 < text.size() &&
               std::string_view("pousr").find(text[after]) != std::string_view::npos &&
               text[after + 1] == '_' && run(text, after + 2, isAsciiLetterOrDigit) >= 20;
    });
    return classic || anyAfter(text, "github_pat_", [text](std::size_t after, std::size_t at) {
               return notAfterLetterOrDigit(text, at) && run(text, after, isPatCharacter) >= 20;
           });
}

// Slack: xoxa-, xoxb-, xoxp-, xoxr-, xoxs-.
bool hasSlackToken(std::string_view text) {
    return anyAfter(text, "xox", [text](std::size_t after, std::size_t at) {
        return notAfterLetterOrDigit(text, at) && after + 1 < text.size() &&
               std::string_view("abprs").find(text[after]) != std::string_view::npos &&
               text[after + 1] == '-' && run(text, after + 2, isSlackCharacter) >= 10;
    });
}

// AWS access key id: AKIA and 16 upper-case letters or digits.
bool hasAwsKeyId(std::string_view text) {
    return anyAfter(text, "AKIA", [text](std::size_t after, std::size_t at) {
        return notAfterLetterOrDigit(text, at) && run(text, after, isUpperOrDigit) >= 16;
    });
}

// A compact JSON Web Token: every encoded JSON header begins "eyJ"; two
// segments of at least 10 base64url characters, each ended by a dot.
bool hasJwt(std::string_view text) {
    return anyAfter(text, "eyJ", [text](std::size_t after, std::size_t) {
        const std::size_t header = run(text, after, isKeyCharacter);
        const std::size_t dot = after + header;
        if (header < 10 || dot >= text.size() || text[dot] != '.') {
            return false;
        }
        const std::size_t payload = run(text, dot + 1, isKeyCharacter);
        const std::size_t end = dot + 1 + payload;
        return payload >= 10 && end < text.size() && text[end] == '.';
    });
}

// The header line of a PEM private-key block of any key type: "-----BEGIN ",
// capitals and spaces ending in "PRIVATE KEY", then "-----".
bool hasPrivateKeyBlock(std::string_view text) {
    return anyAfter(text, "-----BEGIN ", [text](std::size_t after, std::size_t) {
        const std::string_view header = text.substr(after, run(text, after, isKeyHeaderCharacter));
        return header.ends_with("PRIVATE KEY") && text.substr(after + header.size()).starts_with("-----");
    });
}

// The length of the white-space character (Unicode White_Space) at `at`,
// 0 when there is none.
std::size_t whiteSpaceAt(std::string_view text, std::size_t at) noexcept {
    const char c = text[at];
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
        return 1;
    }
    static constexpr std::array<std::string_view, 19> kWide{
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    const std::string_view rest = text.substr(at);
    for (const std::string_view space : kWide) {
        if (rest.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

// "bearer" in any case, white space, and at least 20 token characters.
bool hasBearerCredential(std::string_view text) {
    for (std::size_t at = 0; at + 6 <= text.size(); ++at) {
        bool word = true;
        for (std::size_t i = 0; i < 6 && word; ++i) {
            const char c = text[at + i];
            word = (c | 0x20) == "bearer"[i];
        }
        if (!word) {
            continue;
        }
        std::size_t next = at + 6;
        std::size_t space = 0;
        while (next < text.size() && (space = whiteSpaceAt(text, next)) > 0) {
            next += space;
        }
        if (next > at + 6 && run(text, next, isBearerCharacter) >= 20) {
            return true;
        }
    }
    return false;
}

struct TokenForm {
    std::string_view kind;
    bool (*found)(std::string_view text);
};
constexpr std::array<TokenForm, 7> kTokenForms{{
    {"sk- style API key", hasSkKey},
    {"GitHub token", hasGitHubToken},
    {"Slack token", hasSlackToken},
    {"AWS access key id", hasAwsKeyId},
    {"JWT", hasJwt},
    {"private key block", hasPrivateKeyBlock},
    {"bearer credential", hasBearerCredential},
}};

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
    for (const TokenForm& form : kTokenForms) {
        if (form.found(text)) {
            return std::string(form.kind);
        }
    }
    if (looksLikeOpaqueToken(text)) {
        return "opaque token-shaped value";
    }
    return std::nullopt;
}

}  // namespace marnow
