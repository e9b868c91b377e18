#include "MarnowUI/model/ScriptEditorTexts.hpp"

#include <gtest/gtest.h>

#include "MarnowUI/model/ApprovalText.hpp"

namespace marnow::ui {
namespace {

TEST(ScriptEditorTextsTest, NumberedLinesSplitAtLineFeedsOnly) {
    struct Case {
        std::string text;
        std::vector<NumberedLine> lines;
    };
    const std::vector<Case> cases = {
        {"a\n\nb\n", {{1, "a"}, {2, ""}, {3, "b"}}},
        {"\n", {{1, ""}}},
        {"", {}},
        {"no end", {{1, "no end"}}},
        {"a\n\n", {{1, "a"}, {2, ""}}},
        // CR LF is one character that is no line feed: one line, its CR
        // escaped and its line feed kept.
        {"a\r\nb\r\n", {{1, "a\\r\nb\\r\n"}}},
        {"x\r\n\ny", {{1, "x\\r\n"}, {2, "y"}}},
        // Tabs stay, hidden characters are escaped.
        {"\tindented\n\x07ring\n", {{1, "\tindented"}, {2, "\\x07ring"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScriptEditorTexts::numberedLines(c.text), c.lines) << c.text;
    }
    // Line one thousand is numbered without grouping.
    std::string many;
    for (int i = 0; i < 1000; ++i) {
        many += "echo\n";
    }
    EXPECT_EQ(ScriptEditorTexts::numberedLines(many).back().number, 1000);
}

TEST(ScriptEditorTextsTest, InvisibleCharacterWarningCountsLines) {
    EXPECT_EQ(ScriptEditorTexts::invisibleCharacterWarning("echo hi\n\tindented\n"), std::nullopt);
    EXPECT_EQ(ScriptEditorTexts::invisibleCharacterWarning(""), std::nullopt);
    EXPECT_EQ(
        ScriptEditorTexts::invisibleCharacterWarning("a\r\nb\r\n"),
        "1 line contains invisible, bidirectional or control characters; the read view shows them escaped");
    EXPECT_EQ(
        ScriptEditorTexts::invisibleCharacterWarning("\x07one\n\ttab\nplain\ntwo\x07\x07\n"),
        "2 lines contain invisible, bidirectional or control characters; the read view shows them escaped");
    // A bidirectional override and a zero-width space count like controls.
    EXPECT_EQ(
        ScriptEditorTexts::invisibleCharacterWarning("a\u202Eb\nc\u200Bd"),
        "2 lines contain invisible, bidirectional or control characters; the read view shows them escaped");
}

TEST(ScriptEditorTextsTest, ArgvIndexParsesOnlyTheFieldPathForm) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"argv[2]", 2},
        {"argv[0]", 0},
        {"argv[+7]", 7},
        {"argv[-1]", -1},
        {"argv[007]", 7},
        {"argv[9223372036854775807]", INT64_MAX},
        {"argv[-9223372036854775808]", INT64_MIN},
        {"argv[9223372036854775808]", std::nullopt},
        {"argv[]", std::nullopt},
        {"argv[+]", std::nullopt},
        {"argv[1a]", std::nullopt},
        {"argv[ 1]", std::nullopt},
        {"argv[1", std::nullopt},
        {"argv1]", std::nullopt},
        {"env[1]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, index] : cases) {
        EXPECT_EQ(ScriptEditorTexts::argvIndex(text), index) << text;
    }
}

TEST(ScriptEditorTextsTest, FailureAndRefusalTexts) {
    using F = ScriptFile::Failure;
    const std::vector<std::pair<F, std::string>> failures = {
        {F(F::NotFound{"/h/a.sh"}), "/h/a.sh does not exist"},
        {F(F::Symlink{"/h/t.sh"}), "this file is a symlink to /h/t.sh; open the target to edit it"},
        {F(F::Symlink{std::nullopt}),
         "this file is a symlink to a target that cannot be resolved; open the target to edit it"},
        {F(F::NotRegular{"/h/fifo"}), "/h/fifo is not a regular file"},
        {F(F::TooLarge{1048577}),
         "the script is 1048577 bytes; the editor opens and saves up to 1048576 bytes"},
        {F(F::Refused{SaveRefusal::hardLinked(2)}),
         "this file has 2 hard links, so it could be another name of a protected file"},
        {F(F::Changed{"/h/a.sh changed since it was read"}), "/h/a.sh changed since it was read"},
        {F(F::SyntaxError{"a.sh: line 2: syntax error"}), "syntax error: a.sh: line 2: syntax error"},
        {F(F::CheckUnavailable{"timed out"}), "the syntax check could not run: timed out"},
        {F(F::IO{"cannot open /h/a.sh: Permission denied"}), "cannot open /h/a.sh: Permission denied"},
        {F(F::NotUTF8{}), "the file is not UTF-8 text"},
    };
    for (const auto& [failure, text] : failures) {
        EXPECT_EQ(ScriptEditorTexts::failureText(failure), text);
    }
    const std::vector<std::pair<SaveRefusal, std::string>> refusals = {
        {SaveRefusal::notNormalized("/h/./a"),
         "/h/./a is not a plain absolute path; the editor does not save it"},
        {SaveRefusal::outsideOwnerDirs("/etc/a"),
         "/etc/a is outside your own folders or is a shell start-up file; the editor does not save it"},
        {SaveRefusal::protectedPath("/s/jobs/a", "/s"),
         "/s/jobs/a is inside /s, which the runner keeps; change jobs through the app or marnowctl"},
        {SaveRefusal::unsafeFolder("/h/w", "others may write it"),
         "the folder /h/w is not safe to save in: others may write it"},
        {SaveRefusal::protectedAlias("/h/.zshrc"),
         "this file is another name of the protected file /h/.zshrc"},
    };
    for (const auto& [refusal, text] : refusals) {
        EXPECT_EQ(ScriptEditorTexts::refusalText(refusal), text);
    }
}

TEST(ScriptEditorTextsTest, RepositoryCheckAndOutcomeTexts) {
    using R = ScriptFile::RepoInfo;
    EXPECT_EQ(ScriptEditorTexts::repoLineText(R(R::Repo{"/h/src", "main", false, false})),
              "Repository /h/src, branch main: clean");
    EXPECT_EQ(ScriptEditorTexts::repoLineText(R(R::Repo{"/h/src", "main", true, true})),
              "Repository /h/src, branch main: this file has uncommitted changes");
    EXPECT_EQ(ScriptEditorTexts::repoLineText(R(R::Repo{"/h/src", "dev", true, false})),
              "Repository /h/src, branch dev: this file is committed; other files have uncommitted changes");
    EXPECT_EQ(ScriptEditorTexts::repoLineText(R(R::Unavailable{"git timed out"})),
              "Repository unknown: git timed out");
    EXPECT_EQ(ScriptEditorTexts::repoLineText(R(R::NotInRepo{})), "Not in a git repository");

    EXPECT_EQ(ScriptEditorTexts::checkText(ScriptFile::CheckResult::passed("/usr/bin/bash")),
              "the syntax check passed (/usr/bin/bash)");
    EXPECT_EQ(
        ScriptEditorTexts::checkText(ScriptFile::CheckResult::notChecked("there is no syntax check for node; "
                                                                         "the text was saved unchecked")),
        "not syntax-checked: there is no syntax check for node; the text was saved unchecked");

    EXPECT_EQ(ScriptEditorTexts::reloadOutcomeText(ReloadOutcome::settingsKept),
              ScriptEditorTexts::reloadOutcomeText(ReloadOutcome::reloaded));
    EXPECT_EQ(ScriptEditorTexts::reloadOutcomeText(ReloadOutcome::daemonUnreachable),
              "saved; the daemon is not running and applies it when it starts");
    EXPECT_EQ(
        awaitingApprovalText("com.example.a"),
        "com.example.a: saved; waiting for your approval (marnowctl approve com.example.a); the daemon keeps "
        "the approved version until then");
}

TEST(ScriptEditorTextsTest, CharactersTheTextViewWouldChangeAreNamed) {
    EXPECT_EQ(ScriptEditorTexts::editorChangesReason("plain\ttext\n\x07\u200B"), std::nullopt);
    EXPECT_EQ(
        ScriptEditorTexts::editorChangesReason("a\r\nb"),
        "this editor cannot keep the character U+000D of this script unchanged; edit it with another editor");
    EXPECT_EQ(
        ScriptEditorTexts::editorChangesReason("a\u00A0b\u2029c\r"),
        "this editor cannot keep the characters U+000D, U+00A0 and U+2029 of this script unchanged; edit it "
        "with another editor");
    EXPECT_EQ(ScriptEditorTexts::charactersTheEditorChanges("\u2028\uFDD0\uFDD1"),
              (std::vector<std::string>{"U+2028", "U+FDD0", "U+FDD1"}));
}

}  // namespace
}  // namespace marnow::ui
