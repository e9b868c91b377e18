/*
 * Checks the texts and digests from which a person decides on approving job files: the detailed
 * review, the one-line statement, the digest of a set and its risk markers. file() builds an
 * OnDisk value in memory, CtlRunner turns it into text, and the expected parts are spelled out or
 * computed with ApprovalReview and LedgerHash. The review shortens long values and masks secrets,
 * whereas the statement keeps a long argument whole and shortens hashes.
 */
#include <gtest/gtest.h>

#include "cli/CtlRunner.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "core/store/ApprovalReview.hpp"

namespace marnow {
namespace {

// Makes a valid user job with a manual schedule, which raises no risk marker by itself. A test
// then changes the field it is about.
OnDisk file(const std::string& label, std::vector<std::string> argv, std::vector<EnvItem> env = {}) {
    OnDisk f;
    f.label = label;
    // Hashing the label gives a repeatable digest that differs from label to label without reading
    // a file.
    f.sha256 = LedgerHash::sha256Hex(label);
    // This has to come before argv is moved away on the next line. The dash covers an empty argv,
    // which has no first element to read.
    f.program = argv.empty() ? "-" : argv[0];
    f.argv = std::move(argv);
    f.env = std::move(env);
    f.runAs = "user";
    f.schedule = "manual";
    f.valid = true;
    return f;
}

const std::string kDot = " \u00b7 ";

TEST(CtlReviewTest, StatementAndReviewOfAnInlineScript) {
    const OnDisk f = file("com.example.hello", {"/bin/sh", "-c", "echo it's done"});
    const auto review = CtlRunner::reviewText(f);
    // Shell quoting: the quote closes before the apostrophe, \' supplies it, and a new quote opens
    // for the rest.
    EXPECT_NE(review.text.find("  argv[2]        'echo it'\\''s done'\n"), std::string::npos) << review.text;
    EXPECT_NE(review.text.find("  env            -\n"), std::string::npos);
    EXPECT_TRUE(review.cut.empty());

    const auto line = CtlRunner::approvalPromptLine(f);
    // Stops the test here, since comparing the text of a refused statement would tell nothing.
    ASSERT_FALSE(line.refused);
    const std::string head = "Marnow: approve job sha256 " + f.sha256.substr(0, 12) + kDot + "prog-hash " +
                             ApprovalReview::shortHash("/bin/sh") + kDot + "argv-hash " +
                             ApprovalReview::argvHash(f.argv).substr(0, 12);
    // "args 2" leaves out argv[0], which appears as the program. Spaces inside an argument become
    // visible marks, so one argument cannot pass for several.
    EXPECT_EQ(line.text, head + kDot + "args 2" + kDot + "inline-script" + kDot +
                             "label \"com.example.hello\"" + kDot + "program \"/bin/sh\"" + kDot +
                             "argv-rest \"-c\" \"echo\u2423it's\u2423done\"" + kDot + "END");
    // the argv hash cannot be fooled by moving characters between elements
    EXPECT_EQ(ApprovalReview::argvHash({"a", "bc"}), LedgerHash::sha256Hex("1:a2:bc"));
    // Each element is hashed behind its length, so these two read "1:a2:bc" and "2:ab1:c".
    EXPECT_NE(ApprovalReview::argvHash({"a", "bc"}), ApprovalReview::argvHash({"ab", "c"}));
}

TEST(CtlReviewTest, LongAndNonASCIIValuesAreMarked) {
    // The review prints 1000 characters and reports the other 500 as cut.
    const std::string longArgument(1500, 'x');
    // "caf" fills positions 0 to 2, so the first accented letter is at 3. Three of the five are
    // listed and the rest become "+2 more".
    const OnDisk f = file("j", {"/bin/echo", longArgument, "caf\u00e9\u00e9\u00e9\u00e9\u00e9"});
    const auto review = CtlRunner::reviewText(f);
    EXPECT_EQ(review.cut, (std::vector<std::string>{"argv[1] (500 chars)"}));
    EXPECT_NE(review.text.find(std::string(1000, 'x') + "\u2026(500 more chars)\n"), std::string::npos);
    EXPECT_NE(
        review.text.find("contains non-ASCII: U+00E9 LATIN SMALL LETTER E WITH ACUTE at position 3; U+00E9 "
                         "LATIN SMALL LETTER E WITH ACUTE at position 4; U+00E9 LATIN SMALL LETTER E WITH "
                         "ACUTE at position 5 (+2 more)"),
        std::string::npos)
        << review.text;
    // the statement keeps the whole argument
    EXPECT_NE(CtlRunner::approvalPromptLine(f).text.find("\"" + longArgument + "\""), std::string::npos);
}

TEST(CtlReviewTest, EnvironmentRowsAndFlags) {
    // The second field is a literal value, the third a keychain account; PATH has just the
    // account.
    OnDisk f = file("j", {"/usr/bin/tool"},
                    {{"PATH", std::nullopt, "path-account"},
                     {"API_TOKEN", "s3cret", std::nullopt},
                     {"DYLD_INSERT_LIBRARIES", "/tmp/x.dylib", std::nullopt},
                     {"USER", "me", std::nullopt}});
    // A name listed here has its literal value withheld, both in the review and in the JSON.
    f.secretLiteralNames = {"API_TOKEN"};
    const auto review = CtlRunner::reviewText(f);
    EXPECT_NE(review.text.find("keychain:path-account  (a reference; the secret is never shown)\n"),
              std::string::npos);
    EXPECT_EQ(review.text.find("s3cret"), std::string::npos);
    EXPECT_NE(review.text.find("/tmp/x.dylib  DANGEROUS (changes how the program is loaded or started)"),
              std::string::npos);
    EXPECT_EQ(review.text.find("me  DANGEROUS"), std::string::npos);
    // a Keychain PATH is still flagged in the statement, and counts as a risk
    EXPECT_NE(
        CtlRunner::approvalPromptLine(f).text.find(kDot + "env-flags DYLD_INSERT_LIBRARIES,PATH" + kDot),
        std::string::npos);
    // The statement flags two variables of this file, yet the count is 1.
    EXPECT_EQ(CtlRunner::riskMarkers({f}), kDot + "dangerous-env 1");

    const JSONValue secret = CtlRunner::envItemJSON(f.env[1], f);
    EXPECT_TRUE(secret.find("value")->isNull());
    EXPECT_EQ(CtlRunner::envItemJSON(f.env[0], f).find("value")->asString(), "keychain:path-account");
}

TEST(CtlReviewTest, SharedRules) {
    // The lower-case name shows that case does not matter.
    for (const auto& [name, dangerous] :
         std::vector<std::pair<std::string, bool>>{{"dyld_insert_libraries", true},
                                                   {"PYTHONWARNINGS", true},
                                                   {"MY_STARTUP_FILE", true},
                                                   {"A%%B", true},
                                                   {"LD_PRELOAD", true},
                                                   {"USER", false},
                                                   {"TOKEN", false}}) {
        EXPECT_EQ(ApprovalReview::isDangerousEnvName(name), dangerous) << name;
    }
    // The directory is ignored and a version suffix is allowed, even with a non-ASCII digit;
    // "python-build" is a different name.
    for (const auto& [argument, interpreter] :
         std::vector<std::pair<std::string, bool>>{{"/opt/homebrew/bin/python3.12", true},
                                                   {"/usr/bin/env", true},
                                                   {"Rscript", true},
                                                   {"python-build", false},
                                                   {"/bin/echo", false},
                                                   {"node\u0664", true}}) {
        EXPECT_EQ(ApprovalReview::isInterpreter(argument), interpreter) << argument;
    }
    // A component has to be exactly "." or ".."; dots at the end of a file name do not count.
    for (const auto& [path, dot] : std::vector<std::pair<std::string, bool>>{{"bin/../tool", true},
                                                                             {"./run", true},
                                                                             {"/usr/local/bin/tool..", false},
                                                                             {"/a/./b", true},
                                                                             {"/usr/bin/x", false}}) {
        EXPECT_EQ(ApprovalReview::hasDotComponent(path), dot) << path;
    }
    EXPECT_TRUE(CtlRunner::approvalPromptLine(file("j", {"./run.sh"})).refused);
    // Space, backslash, quote, tab and a non-ASCII letter each get a visible form.
    EXPECT_EQ(ApprovalReview::visible("a b\\\"\t\u00e9"), "a\u2423b\\\\\\\"\\u{9}\\u{e9}");

    // a label that is not plain is named by its hash only
    const std::string spaced = "my job";
    EXPECT_NE(CtlRunner::approvalPromptLine(file(spaced, {"/bin/x"}))
                  .text.find(kDot + "label-hash " + ApprovalReview::shortHash(spaced) + kDot),
              std::string::npos);
    // Every character is allowed here, so it is the length of 65 that fails.
    EXPECT_FALSE(ApprovalReview::isPlainLabel(std::string(65, 'a')));
}

TEST(CtlReviewTest, DigestsAndSetReasons) {
    const OnDisk a = file("a", {"/bin/a"});
    const OnDisk b = file("b", {"/bin/b"});
    // One "label=digest" line for each file, sorted by label, so the order in which files are
    // passed has no effect.
    const std::string expected = LedgerHash::sha256Hex("a=" + a.sha256 + "\nb=" + b.sha256 + "\n");
    EXPECT_EQ(CtlRunner::setDigest({b, a}), expected);
    EXPECT_EQ(CtlRunner::setDigest({a, b}), expected);
    EXPECT_EQ(CtlRunner::setDigest({}), LedgerHash::sha256Hex(""));

    EXPECT_EQ(CtlRunner::riskMarkers({a, b}), "");
    EXPECT_EQ(CtlRunner::approveAllPromptReason(2, expected),
              "Marnow: approve ALL 2 job files digest " + expected.substr(0, 12));
    OnDisk root = file("r", {"/bin/sh", "-c", "x"});
    root.runAs = "root";
    // File r counts under both markers, and a adds nothing.
    EXPECT_EQ(CtlRunner::riskMarkers({a, root}), kDot + "runs-as-root 1" + kDot + "inline-scripts 1");
}

}  // namespace
}  // namespace marnow
