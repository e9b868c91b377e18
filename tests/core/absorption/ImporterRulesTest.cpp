/*
 * Pins the rules that decide whether a launchd job belongs to the owner and whether an environment
 * variable holds a secret. Most tests are tables of input and expected reason, where an empty
 * optional means no objection. Ownership cases run through foreign(), which supplies the home
 * directory and the prefix lists of PlistImporter. Secret cases go from the shape of a value, in
 * secretLiteralKind, to name and value together, in secretReason. A randomized test also compares
 * the token matcher with ICU regular expressions, which serve as the reference.
 */
#include "core/absorption/ImporterRules.hpp"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/absorption/PlistImporter.hpp"

namespace marnow {
namespace {

const std::string H = "/Users/o";

// Fills in the fixed arguments of foreignReason. The two prefix lists follow each other in the
// call, daemon prefixes first and owner label prefixes second, so mind their order when changing
// it.
std::optional<std::string> foreign(std::string_view label, std::vector<std::string> argv,
                                   bool daemon = false) {
    return foreignReason(label, argv, daemon, H, PlistImporter::daemonOwnedPrefixes(),
                         PlistImporter::ownerLabelPrefixes());
}

TEST(ImporterRules, ForeignRulesInTheirOrder) {
    const std::string pgm = "program is not an owner interpreter or tessel binary: ";
    // The first rule that applies supplies the reason, so many rows break more than one rule to
    // pin the order. For example, org.example.d is a daemon with the relative program tool: it is
    // refused for its ownership, while com.tandry.d with the same program gets as far as the
    // missing absolute path. For interpreters the script is judged instead of the interpreter, and
    // a shell with -c or with no script at all passes.
    const struct {
        std::string label;
        std::vector<std::string> argv;
        bool daemon;
        std::optional<std::string> reason;
    } cases[] = {
        // Vendor labels come first, even for an owner program and an owned daemon.
        {"com.cursor.worker",
         {H + "/bin/tool"},
         false,
         "vendor-managed (Cursor agent worker is rewritten by Cursor)"},
        {"com.cursor.worker",
         {H + "/bin/tool"},
         true,
         "vendor-managed (Cursor agent worker is rewritten by Cursor)"},
        {"io.vexp.x", {"/bin/sh"}, false, "vendor-managed (vexp tool rewrites its own plist)"},
        // Daemon ownership before the program.
        {"org.example.d", {"tool"}, true, "system daemon not owned by the tessel"},
        {"com.tandry.d", {"tool"}, true, "no absolute program to run"},
        {"com.tandry.d", {"/bin/bash", H + "/scripts/a.sh"}, true, std::nullopt},
        {"com.x.y", {"tool"}, false, "no absolute program to run"},
        {"com.x.y", {}, false, "no absolute program to run"},
        // Application bundles.
        {"com.rostique.app", {"/Applications/R.app/Contents/MacOS/r"}, false, std::nullopt},
        {"com.owner.app", {"/Applications/R.app/Contents/MacOS/r"}, false, std::nullopt},
        {"com.other.app", {"/Applications/R.app/Contents/MacOS/r"}, false, "vendor application"},
        // Interpreters and their scripts.
        {"com.x.y", {"/usr/bin/python3.12", H + "/Projects/p/run.py"}, false, std::nullopt},
        {"com.x.y",
         {"/usr/bin/python3.12", "/tmp/run.py"},
         false,
         "script outside the owner's script roots: /tmp/run.py"},
        {"com.x.y", {"/bin/bash", "-c", "echo hi"}, false, std::nullopt},
        {"com.x.y", {"/bin/zsh"}, false, std::nullopt},
        {"com.x.y", {"/usr/bin/timeout", "5", H + "/.claude/hook.sh"}, false, std::nullopt},
        {"com.x.y",
         {"/bin/sh", H + "/scripts2/x.sh"},
         false,
         "script outside the owner's script roots: " + H + "/scripts2/x.sh"},
        // Programs.
        {"com.x.y", {"/usr/bin/rsync"}, false, pgm + "/usr/bin/rsync"},
        {"com.x.y", {"/opt/homebrew/bin/rsync"}, false, std::nullopt},
        {"com.x.y", {H + "/.local/bin/tool", "--flag"}, false, std::nullopt},
        {"foo", {"/usr/bin/true"}, false, pgm + "/usr/bin/true"},
    };
    for (const auto& c : cases) {
        // An empty argv is one of the cases, so the failure message must not read argv[0] without
        // checking.
        EXPECT_EQ(foreign(c.label, c.argv, c.daemon), c.reason)
            << c.label << " " << (c.argv.empty() ? "" : c.argv[0]);
    }
}

TEST(ImporterRules, ScriptInfoAndRoots) {
    // An interpreter yields its script argument, while any other program counts as the script
    // itself. With -c there is no path and the second field turns true, which tells inline code
    // apart from an empty argv, where there is no path either but the field stays false.
    EXPECT_EQ(scriptInfo(std::vector<std::string>{"/bin/bash", "/Users/o/scripts/run.sh"}),
              (ScriptInfo{"/Users/o/scripts/run.sh", false}));
    EXPECT_EQ(scriptInfo(std::vector<std::string>{"/usr/local/bin/tool", "--flag"}),
              (ScriptInfo{"/usr/local/bin/tool", false}));
    EXPECT_EQ(scriptInfo(std::vector<std::string>{"/bin/zsh", "-c", "echo hi"}),
              (ScriptInfo{std::nullopt, true}));
    EXPECT_EQ(scriptInfo(std::vector<std::string>{}), (ScriptInfo{std::nullopt, false}));

    const std::vector<std::string> roots{H + "/scripts"};
    // A root contains itself and everything below it, but the match has to end at a path
    // separator: scripts2 begins with the same characters as scripts and is still outside.
    EXPECT_TRUE(isUnder(H + "/scripts", roots));
    EXPECT_TRUE(isUnder(H + "/scripts/a/b.sh", roots));
    EXPECT_FALSE(isUnder(H + "/scripts2/x", roots));
    // The size and last entry pin the script roots without repeating the whole list; adding a root
    // means updating the count here.
    EXPECT_EQ(ownerScriptRoots(H).size(), 9u);
    EXPECT_EQ(ownerScriptRoots(H).back(), H + "/Projects");
    EXPECT_EQ(ownerProgramRoots(H),
              (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin", H + "/bin", H + "/.local/bin",
                                        H + "/scripts"}));

    // Only the last path component matters, and a trailing slash is ignored. Python may carry a
    // version of the 2 or 3 series.
    for (const char* name : {"/bin/bash", "sh", "/bin/zsh", "/usr/bin/timeout", "python", "/x/python3.12",
                             "python2.7", "/usr/bin/python3/"}) {
        EXPECT_TRUE(isOwnerInterpreter(name)) << name;
    }
    // A known name as a mere prefix is not enough, as bashful and pythonw show, and an empty name
    // is no interpreter.
    for (const char* name : {"/usr/bin/python4", "/usr/bin/bashful", "pythonw", "/usr/bin/env", ""}) {
        EXPECT_FALSE(isOwnerInterpreter(name)) << name;
    }
}

// Token-shaped test values are assembled at run time so that no complete
// credential-looking literal sits in the source.
std::string repeat(const std::string& unit, std::size_t count) {
    // The count is the length of the result in characters, not the number of copies. With aB3 and
    // 16, six copies make 18 characters and the last two are cut off. The unit must not be empty
    // when the count is above zero, or the loop would not end.
    std::string out;
    while (out.size() < count) {
        out += unit;
    }
    return out.substr(0, count);
}

TEST(ImporterRules, SecretLiteralKinds) {
    const std::string mixed = "aZ3";
    // Several rows sit right at a limit: the sk- form matches with 16 characters after the prefix
    // and not with 15. A value that misses its specific form can still be caught by the general
    // opaque shape, as with the unknown GitHub type letter. That fallback wants length and a mix
    // of characters, so lower case with digits, pure hexadecimal, paths and URLs stay out of it.
    const struct {
        std::string value;
        std::optional<std::string> kind;
    } cases[] = {
        {"sk"
         "-" +
             repeat("aB3_-", 16),
         "sk- style API key"},
        {"sk"
         "-" +
             repeat("aB3", 15),
         std::nullopt},  // too short
        {"xsk"
         "-" +
             repeat("aZ3", 40),
         "opaque token-shaped value"},  // the key form needs no letter before it
        {"key=sk"
         "-" +
             repeat("aB3", 20),
         "sk- style API key"},  // preceded by '='
        {"gh"
         "p_" +
             repeat("aB3", 36),
         "GitHub token"},
        {"gh"
         "x_" +
             repeat("aB3", 36),
         "opaque token-shaped value"},  // no such type letter
        {"github"
         "_pat_" +
             repeat("aB3_", 40),
         "GitHub token"},
        {"xo"
         "xb-" +
             repeat("12-ab", 20),
         "Slack token"},
        {"xo"
         "xz-" +
             repeat("12-ab", 20),
         std::nullopt},
        {"AK"
         "IA" +
             repeat("ABCDEF0123", 16),
         "AWS access key id"},
        {"AK"
         "IA" +
             repeat("abcdef0123", 16),
         std::nullopt},
        {"ey"
         "J" +
             repeat("hbGciOi", 20) + "." + repeat("zdWIiOi", 20) + ".sig",
         "JWT"},
        {"-----BEGIN "
         "PRIVATE KEY-----",
         "private key block"},
        {"x\n-----BEGIN "
         "OPENSSH PRIVATE KEY-----\n",
         "private key block"},
        {"-----BEGIN "
         "PUBLIC KEY-----",
         std::nullopt},
        {"Authorization: BeArEr " + repeat("abc.DEF~+/=-", 24), "bearer credential"},
        {"bearer short", std::nullopt},
        // The opaque-token shape: 32 characters is enough, 31 is not.
        {repeat(mixed, 32), "opaque token-shaped value"},
        {repeat(mixed, 31), std::nullopt},
        {repeat(mixed, 16) + "." + repeat(mixed, 16), std::nullopt},
        {repeat("ab12", 32), std::nullopt},                    // no upper case
        {repeat("0123456789abcdefABCDEF", 40), std::nullopt},  // hexadecimal only
        {"/usr/local/bin/some-tool-with-a-very-long-name-indeed", std::nullopt},
        {"https://example.com/a/b/c?query=1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secretLiteralKind(c.value), c.kind) << c.value;
    }
}

// The seven token forms as the regular expressions they were first written
// as, searched with ICU: texts put together from the forms' own pieces, the
// characters around their edges and multi-byte white space (valid and cut
// short) get the same kind from both.
TEST(ImporterRules, TokenFormsAgreeWithTheirRegularExpressions) {
    // The order is part of the expectation. A text can contain several forms, and the first one in
    // this list that matches names the kind, so secretLiteralKind has to rank them the same way.
    const std::pair<std::string, std::string> forms[] = {
        {"sk- style API key", R"((?<![A-Za-z0-9])sk-[A-Za-z0-9_\-]{16,})"},
        {"GitHub token", R"((?<![A-Za-z0-9])(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}))"},
        {"Slack token", R"((?<![A-Za-z0-9])xox[abprs]-[A-Za-z0-9\-]{10,})"},
        {"AWS access key id", R"((?<![A-Za-z0-9])AKIA[A-Z0-9]{16})"},
        {"JWT", R"(eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\.)"},
        {"private key block", R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)"},
        {"bearer credential", R"((?i:bearer)\s+[A-Za-z0-9._~+/=\-]{20,})"},
    };
    // Each pattern is compiled once and owned here, since it is used again for all 20000 texts.
    std::vector<std::pair<std::string, std::unique_ptr<icu::RegexPattern>>> compiled;
    for (const auto& [kind, expression] : forms) {
        // ICU calls do nothing when they are handed a failed status, so each compilation starts
        // with a fresh one.
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        compiled.emplace_back(kind, std::unique_ptr<icu::RegexPattern>(icu::RegexPattern::compile(
                                        icu::UnicodeString::fromUTF8(expression), 0, where, status)));
        ASSERT_TRUE(U_SUCCESS(status)) << expression;
    }
    // Reference answer: the kind of the first pattern found anywhere in the text, or nothing.
    const auto byRegex = [&](const std::string& text) -> std::optional<std::string> {
        // Bytes that are not valid UTF-8 turn into the replacement character, so a cut-short space
        // does not count as white space on this side. The matcher refers to this string without
        // copying it, so the string has to outlive the loop.
        const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
        for (const auto& [kind, pattern] : compiled) {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(unicode, status));
            // An ICU error during the search counts as no match for that pattern.
            if (matcher && matcher->find(0, status) && U_SUCCESS(status)) {
                return kind;
            }
        }
        return std::nullopt;
    };
    // Prefixes are also broken into fragments, such as xox and b-, so that whole tokens and near
    // misses both arise by chance. The byte strings are white space of two and three bytes, the
    // beginnings of such sequences, and two characters that are not white space: U+200B and an
    // accented letter.
    const std::vector<std::string> pieces{"sk-",
                                          "gh",
                                          "p",
                                          "o",
                                          "u",
                                          "s",
                                          "r",
                                          "x",
                                          "_",
                                          "github_pat_",
                                          "xox",
                                          "b-",
                                          "a-",
                                          "AKIA",
                                          "eyJ",
                                          ".",
                                          "-----BEGIN ",
                                          "RSA ",
                                          "PRIVATE KEY",
                                          "PRIVATE",
                                          " KEY",
                                          "-----",
                                          "-",
                                          "bearer",
                                          "BeArEr",
                                          "BEARER",
                                          " ",
                                          "\t",
                                          "\v",
                                          "\n",
                                          "\xC2\x85",
                                          "\xC2\xA0",
                                          "\xE2\x80\x80",
                                          "\xE2\x80\x8A",
                                          "\xE2\x80\xAF",
                                          "\xE3\x80\x80",
                                          "\xE2\x80",
                                          "\xC2",
                                          "\xE2\x80\x8B",
                                          "\xC3\xA9",
                                          "a",
                                          "Z",
                                          "0",
                                          "9",
                                          "~",
                                          "+",
                                          "/",
                                          "=",
                                          "Q",
                                          "k",
                                          "aB3xY7",
                                          "ABCDEF0123",
                                          "abc0123456",
                                          "zz_zz-zz"};
    // The fixed seed repeats the same texts on every run with a given standard library, so a
    // failure can be reproduced. The distributions may map the numbers differently in another
    // library.
    std::mt19937 random(19);
    // Both bounds are inclusive, hence the size minus one.
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 40);
    std::size_t found = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n) {
            text += pieces[piece(random)];
            // About one piece in four is followed by a run of 0 to 23 equal characters. Single
            // pieces seldom add up to the 16 or 20 characters that several forms demand, and these
            // runs help to cross that limit. The index stays below 7, so it never picks the
            // terminating zero of the literal.
            if (random() % 4 == 0) {
                text += std::string(random() % 24, "aZ0_-.~"[random() % 7]);
            }
        }
        const auto expected = byRegex(text);
        const auto kind = secretLiteralKind(text);
        // When a regular expression matches, the kind must be identical, so a hit on a later form
        // in the list is a failure too.
        if (expected) {
            ++found;
            EXPECT_EQ(kind, expected) << text;
        } else {
            // The opaque shape has no regular expression here, so it is the one answer allowed
            // when none of the seven match. The message reads the kind only on failure, and
            // failure implies that there is one.
            EXPECT_TRUE(!kind || *kind == "opaque token-shaped value") << text << " gave " << *kind;
        }
    }
    // Matches of all forms are counted together, and more than one text in ten has to match.
    // Without this bound a change to the pieces could leave the comparison with hardly any tokens.
    EXPECT_GT(found, 2000u);  // the texts reach every form often enough to mean something
}

TEST(ImporterRules, SecretReasons) {
    // The name is tested without regard to case and counts only when the value is not empty. Names
    // ending in _FILE or _PATH point to a secret instead of holding one, so the name alone raises
    // nothing. The value is still examined, which is why PRIVATE_KEY_PATH with a key block inside
    // is reported by its content.
    const struct {
        std::string name;
        std::string value;
        std::optional<std::string> reason;
    } cases[] = {
        {"GITHUB_TOKEN", "x", "secret-named variable"},
        {"db_password", "x", "secret-named variable"},
        {"MyApiKey", "x", "secret-named variable"},
        {"DB_PASSWORD", "", std::nullopt},
        {"GITHUB_TOKEN_FILE", "/run/secrets/token", std::nullopt},
        {"PRIVATE_KEY_PATH",
         "-----BEGIN "
         "RSA PRIVATE KEY-----",
         "private key block"},
        {"PATH", "/usr/bin:/bin", std::nullopt},
        {"AUTH", "Bearer " + repeat("Zm9vYmFy", 30), "bearer credential"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secretReason(c.name, c.value), c.reason) << c.name;
    }
}

TEST(ImporterRules, OwnerAppPrefixesFollowTheOwnersList) {
    // With no prefixes from the user, the built-in list comes back unchanged.
    EXPECT_EQ(PlistImporter::effectiveOwnerAppPrefixes({}), PlistImporter::ownerLabelPrefixes());
    // Two of these, com.pellark. and com.rostique., are built in already and must not be added
    // again.
    const std::vector<std::string> user{"com.pellark.", "org.mine.", "com.rostique.", "org.mine."};
    std::vector<std::string> expected = PlistImporter::ownerLabelPrefixes();
    // The user's new prefixes follow the built-in ones in their given order. They are compared
    // with the built-in list only, not with each other, so org.mine. given twice appears twice.
    expected.push_back("org.mine.");
    expected.push_back("org.mine.");
    EXPECT_EQ(PlistImporter::effectiveOwnerAppPrefixes(user), expected);
}

}  // namespace
}  // namespace marnow
