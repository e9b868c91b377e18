#include "core/absorption/ImporterRules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/absorption/PlistImporter.hpp"

namespace marnow {
namespace {

const std::string H = "/Users/o";

std::optional<std::string> foreign(std::string_view label, std::vector<std::string> argv,
                                   bool daemon = false) {
    return foreignReason(label, argv, daemon, H, PlistImporter::daemonOwnedPrefixes(),
                         PlistImporter::ownerLabelPrefixes());
}

TEST(ImporterRules, ForeignRulesInTheirOrder) {
    const std::string pgm = "program is not an owner interpreter or tessel binary: ";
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
        EXPECT_EQ(foreign(c.label, c.argv, c.daemon), c.reason)
            << c.label << " " << (c.argv.empty() ? "" : c.argv[0]);
    }
}

TEST(ImporterRules, ScriptInfoAndRoots) {
    EXPECT_EQ(scriptInfo(std::vector<std::string>{"/bin/bash", "/Users/o/scripts/run.sh"}),
              (ScriptInfo{"/Users/o/scripts/run.sh", false}));
    EXPECT_EQ(scriptInfo(std::vector<std::string>{"/usr/local/bin/tool", "--flag"}),
              (ScriptInfo{"/usr/local/bin/tool", false}));
    EXPECT_EQ(scriptInfo(std::vector<std::string>{"/bin/zsh", "-c", "echo hi"}),
              (ScriptInfo{std::nullopt, true}));
    EXPECT_EQ(scriptInfo(std::vector<std::string>{}), (ScriptInfo{std::nullopt, false}));

    const std::vector<std::string> roots{H + "/scripts"};
    EXPECT_TRUE(isUnder(H + "/scripts", roots));
    EXPECT_TRUE(isUnder(H + "/scripts/a/b.sh", roots));
    EXPECT_FALSE(isUnder(H + "/scripts2/x", roots));
    EXPECT_EQ(ownerScriptRoots(H).size(), 9u);
    EXPECT_EQ(ownerScriptRoots(H).back(), H + "/Projects");
    EXPECT_EQ(ownerProgramRoots(H),
              (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin", H + "/bin", H + "/.local/bin",
                                        H + "/scripts"}));

    for (const char* name : {"/bin/bash", "sh", "/bin/zsh", "/usr/bin/timeout", "python", "/x/python3.12",
                             "python2.7", "/usr/bin/python3/"}) {
        EXPECT_TRUE(isOwnerInterpreter(name)) << name;
    }
    for (const char* name : {"/usr/bin/python4", "/usr/bin/bashful", "pythonw", "/usr/bin/env", ""}) {
        EXPECT_FALSE(isOwnerInterpreter(name)) << name;
    }
}

// Token-shaped test values are assembled at run time so that no complete
// credential-looking literal sits in the source.
std::string repeat(const std::string& unit, std::size_t count) {
    std::string out;
    while (out.size() < count) {
        out += unit;
    }
    return out.substr(0, count);
}

TEST(ImporterRules, SecretLiteralKinds) {
    const std::string mixed = "aZ3";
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

TEST(ImporterRules, SecretReasons) {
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
    EXPECT_EQ(PlistImporter::effectiveOwnerAppPrefixes({}), PlistImporter::ownerLabelPrefixes());
    const std::vector<std::string> user{"com.pellark.", "org.mine.", "com.rostique.", "org.mine."};
    std::vector<std::string> expected = PlistImporter::ownerLabelPrefixes();
    expected.push_back("org.mine.");
    expected.push_back("org.mine.");
    EXPECT_EQ(PlistImporter::effectiveOwnerAppPrefixes(user), expected);
}

}  // namespace
}  // namespace marnow
