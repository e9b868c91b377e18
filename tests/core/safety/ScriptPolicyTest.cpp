/*
 * Fixes which paths the script editor may save to, which notes go with an allowed save, and the
 * exact wording of both. A path is first tested for a refusal, then a symlink target can refuse
 * it, and what remains is allowed with a list of warnings. The path tables use one policy with a
 * fixed home and one protected folder, so a row shows which rule wins when several could apply.
 * The last test pins the lists of protected files and folders derived from that home.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/safety/ScriptPolicy.hpp"

namespace marnow {
namespace {

// Lies under Library/Application Support, where sub-folders are otherwise allowed, so a refusal
// here can come from the protected-folder rule alone.
const std::string kSupport = "/Users/a/Library/Application Support/com.tandry.quillon";

// The home is given with a trailing slash on purpose: the paths expected further down have a
// single slash after it, so the constructor's input need not be normalised by the caller.
ScriptPolicy policy() {
    return ScriptPolicy("/Users/a/", {kSupport});
}

TEST(ScriptPolicyRefusal, PathRulesInOrder) {
    struct Case {
        std::string path;
        // Empty means that the path may be saved; otherwise the refusal carries the path exactly
        // as it was asked for.
        std::optional<SaveRefusal> refusal;
    };
    const auto outside = [](const std::string& p) { return SaveRefusal::outsideOwnerDirs(p); };
    const auto notPlain = [](const std::string& p) { return SaveRefusal::notNormalized(p); };
    // The plain-path rule comes first: bin/x.sh is reported as not plain, not as outside. Home
    // matches by whole components, so /Users/ab is outside /Users/a, and so is the home folder
    // itself. The same holds for .config/gitx beside .config/git, and for the .old sibling of the
    // protected folder. The NUL row passes the length 14 because a plain literal would end at the
    // NUL and become the ordinary path /Users/a/y. A .gitconfig is refused directly under home but
    // allowed in a project folder.
    const Case cases[] = {
        {"/Users/a/bin/x.sh", std::nullopt},
        {"/opt/x.sh", outside("/opt/x.sh")},
        {"bin/x.sh", notPlain("bin/x.sh")},
        {"/Users/a", outside("/Users/a")},
        {"/Users/ab/x.sh", outside("/Users/ab/x.sh")},
        // Not plain.
        {"/Users/a/x/../y.sh", notPlain("/Users/a/x/../y.sh")},
        {"/Users/a/./y.sh", notPlain("/Users/a/./y.sh")},
        {"/Users/a//y.sh", notPlain("/Users/a//y.sh")},
        {"/Users/a/y/", notPlain("/Users/a/y/")},
        {"/", notPlain("/")},
        {std::string("/Users/a/y\0.sh", 14), notPlain(std::string("/Users/a/y\0.sh", 14))},
        // Shell start-up names anywhere, in any letter case.
        {"/Users/a/.zshrc", outside("/Users/a/.zshrc")},
        {"/tmp/p/.bashrc", outside("/tmp/p/.bashrc")},
        {"/Users/a/proj/.ZSHRC", outside("/Users/a/proj/.ZSHRC")},
        {"/Users/a/proj/.inputrc", outside("/Users/a/proj/.inputrc")},
        // Credentials and tool configuration under home.
        {"/Users/a/.ssh/config", outside("/Users/a/.ssh/config")},
        {"/Users/a/.SSH/x", outside("/Users/a/.SSH/x")},
        {"/Users/a/.gitconfig", outside("/Users/a/.gitconfig")},
        {"/Users/a/.config/git/ignore", outside("/Users/a/.config/git/ignore")},
        {"/Users/a/.pip/pip.conf", outside("/Users/a/.pip/pip.conf")},
        {"/Users/a/.docker/config.json", outside("/Users/a/.docker/config.json")},
        {"/Users/a/.claude/settings.local.json", outside("/Users/a/.claude/settings.local.json")},
        {"/Users/a/.claude/settings.json", outside("/Users/a/.claude/settings.json")},
        {"/Users/a/proj/.gitconfig", std::nullopt},
        {"/Users/a/.config/nvim/init.lua", std::nullopt},
        {"/Users/a/.config/gitx/run.sh", std::nullopt},
        {"/Users/a/.docker/run.sh", std::nullopt},
        {"/Users/a/.claude/hooks/pre.sh", std::nullopt},
        {"/Users/a/.claude/x/settings.json", std::nullopt},
        // Library: only Application Support sub-folders.
        {"/Users/a/Library/LaunchAgents/x.plist", outside("/Users/a/Library/LaunchAgents/x.plist")},
        {"/Users/a/Library/Application Support", outside("/Users/a/Library/Application Support")},
        {"/Users/a/library/application support/Tool/run.sh", std::nullopt},
        {"/Users/a/Library/Application Support/Tool/run.sh", std::nullopt},
        // The runner's own folder, before any home rule.
        {kSupport + "/jobs/x.json", SaveRefusal::protectedPath(kSupport + "/jobs/x.json", kSupport)},
        {kSupport, SaveRefusal::protectedPath(kSupport, kSupport)},
        {"/Users/A/LIBRARY/Application Support/COM.tandry.quillon/x.sh",
         SaveRefusal::protectedPath("/Users/A/LIBRARY/Application Support/COM.tandry.quillon/x.sh",
                                    kSupport)},
        {kSupport + ".old/x.sh", std::nullopt},
    };
    const ScriptPolicy rules = policy();
    for (const Case& c : cases) {
        EXPECT_EQ(rules.refusal(c.path), c.refusal) << c.path;
    }
}

TEST(ScriptPolicyRefusal, ComparesComposedAndFoldedText) {
    // A protected folder named with a precomposed letter also covers the
    // decomposed spelling and other letter case.
    const std::string composed = "/Users/a/Caf\xC3\xA9";       // U+00E9
    const std::string decomposed = "/Users/a/CAFE\xCC\x81/x";  // E + U+0301
    const ScriptPolicy rules("/Users/a", {composed});
    // The refusal quotes both paths in their given spelling; the folded text serves for comparing
    // and does not reach the user.
    EXPECT_EQ(rules.refusal(decomposed), SaveRefusal::protectedPath(decomposed, composed));
    EXPECT_EQ(ScriptPolicy::fold("/A/\xC3\x89"), "/a/\xC3\xA9");  // accents stay
    EXPECT_EQ(ScriptPolicy::fold("E\xCC\x81"), "\xC3\xA9");

    // A home of a lone slash puts every plain path outside.
    EXPECT_EQ(ScriptPolicy("/", {}).refusal("/x.sh"), SaveRefusal::outsideOwnerDirs("/x.sh"));
}

TEST(ScriptPolicyWarnings, NotesInTableOrder) {
    const ScriptPolicy rules = policy();
    using W = ScriptWarning;
    struct Case {
        std::string path;
        // The resolved symlink target, or empty when the path is not a link.
        std::optional<std::string> target;
        std::vector<ScriptWarning> warnings;
    };
    // A governed folder gives its note for paths below it, not for the folder itself. A target is
    // judged by the refusal rules too: /Users/a/.ssh/x is under home, yet it counts as outside
    // because saving there is refused. Where two notes apply their order matters, since the
    // vectors are compared element by element.
    const Case cases[] = {
        {"/Users/a/.claude/hooks/pre.sh", std::nullopt, {W::governedTree("~/.claude/hooks")}},
        {"/Users/a/.claude/hooks", std::nullopt, {}},
        {"/Users/a/src/.worktrees/f/run.sh", std::nullopt, {W::worktree()}},
        {"/Users/a/.local/bin/tool", std::nullopt, {W::onPath("~/.local/bin")}},
        {"/Users/a/.CLAUDE/scripts/.worktrees/x.sh",
         std::nullopt,
         {W::governedTree("~/.claude/scripts"), W::worktree()}},
        {"/Users/a/a.sh", "/opt/real.sh", {W::symlinkOutsideOwnerDirs("/opt/real.sh")}},
        {"/Users/a/a.sh", "/Users/a/real.sh", {}},
        {"/Users/a/.cargo/bin/x",
         "/Users/a/.ssh/x",
         {W::onPath("~/.cargo/bin"), W::symlinkOutsideOwnerDirs("/Users/a/.ssh/x")}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rules.warnings(c.path, c.target), c.warnings) << c.path;
    }
}

TEST(ScriptPolicySaveVerdict, RefusalThenLinkThenWarnings) {
    const ScriptPolicy rules = policy();
    EXPECT_EQ(rules.saveVerdict("/Users/a/.local/bin/t"),
              SaveVerdict::allowed({ScriptWarning::onPath("~/.local/bin")}));
    // The same link that earns a mere note from warnings() refuses the save here, so a symlink is
    // not written through.
    EXPECT_EQ(rules.saveVerdict("/Users/a/a.sh", "/opt/real.sh"),
              SaveVerdict::refused(SaveRefusal::symlink(std::string("/opt/real.sh"))));
    // The path's own refusal wins over the link: the answer names .zshrc and not the target.
    EXPECT_EQ(rules.saveVerdict("/Users/a/.zshrc", "/Users/a/x"),
              SaveVerdict::refused(SaveRefusal::outsideOwnerDirs("/Users/a/.zshrc")));
    const SaveVerdict refused = rules.saveVerdict("x");
    // Stops the test on a null pointer, which the next line would dereference.
    ASSERT_NE(refused.refusal(), nullptr);
    EXPECT_EQ(*refused.refusal(), SaveRefusal::notNormalized("x"));
}

TEST(ScriptPolicyMessages, WordingOfEveryCase) {
    // The texts reach the user, so a change of wording has to be made here as well. The symlink
    // case has two forms, because its target may be impossible to resolve, and the hard-link count
    // is printed as given.
    const std::pair<SaveRefusal, const char*> refusals[] = {
        {SaveRefusal::notNormalized("a/b"), "a/b is not a plain absolute path; the editor does not save it"},
        {SaveRefusal::outsideOwnerDirs("/opt/x"),
         "/opt/x is outside your own folders or is a shell start-up file; the editor does not save it"},
        {SaveRefusal::protectedPath("/s/j.json", "/s"),
         "/s/j.json is inside /s, which the runner keeps; change jobs through the app or marnowctl"},
        {SaveRefusal::symlink(std::string("/t")), "this file is a symlink to /t; open the target to edit it"},
        {SaveRefusal::symlink(std::nullopt),
         "this file is a symlink to a target that cannot be resolved; open the target to edit it"},
        {SaveRefusal::unsafeFolder("/d", "is writable by group or others; run chmod go-w /d"),
         "the folder /d is not safe to save in: is writable by group or others; run chmod go-w /d"},
        {SaveRefusal::protectedAlias("/Users/a/.zshrc"),
         "this file is another name of the protected file /Users/a/.zshrc"},
        {SaveRefusal::hardLinked(2),
         "this file has 2 hard links, so it could be another name of a protected file"},
    };
    for (const auto& [refusal, text] : refusals) {
        EXPECT_EQ(refusal.message(), text);
    }
    const std::pair<ScriptWarning, const char*> warnings[] = {
        {ScriptWarning::governedTree("~/.claude/hooks"),
         "~/.claude/hooks is governed tessel code: you may edit it, agents change it through a pull request"},
        {ScriptWarning::symlinkOutsideOwnerDirs("/opt/r"),
         "this file is a symlink to /opt/r, outside your own folders"},
        {ScriptWarning::onPath("~/.local/bin"), "~/.local/bin is on PATH: runs whenever its name is typed"},
        {ScriptWarning::worktree(),
         "this path is inside a .worktrees checkout, not the repository's main tree"},
    };
    for (const auto& [warning, text] : warnings) {
        EXPECT_EQ(warning.message(), text);
    }
}

TEST(ScriptPolicyProtectedPaths, BuiltFromHomeAsStored) {
    const ScriptPolicy rules = policy();
    const std::vector<std::string> files = rules.protectedFilePaths();
    // The size is asserted before front, back and the indexes are used, as these are undefined on
    // a list that is too short. Adding a protected file or folder means changing these counts.
    ASSERT_EQ(files.size(), 15U);
    EXPECT_EQ(files.front(), "/Users/a/.zshenv");
    EXPECT_EQ(files.back(), "/Users/a/.claude/settings.local.json");
    const std::vector<std::string> folders = rules.protectedFolderPaths();
    ASSERT_EQ(folders.size(), 12U);
    EXPECT_EQ(folders[0], "/Users/a/.ssh");
    // Positions are part of what is pinned: Library/Preferences comes before its parent Library,
    // and the folder passed to the constructor comes last. The home part keeps its capital letter,
    // so these paths are not folded.
    EXPECT_EQ(folders[9], "/Users/a/Library/Preferences");
    EXPECT_EQ(folders[10], "/Users/a/Library");
    EXPECT_EQ(folders[11], kSupport);
}

}  // namespace
}  // namespace marnow
