#include "MarnowUI/sessions/ScriptEditorSession.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSignalSpy>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/safety/TrustedChecker.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/ScriptedControlServer.hpp"
#include "tests/ui/support/StandInApprovals.hpp"
#include "tests/ui/support/SupportFixture.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

using test::ScriptedControlServer;
using test::SupportFixture;

constexpr const char* kLabel = "com.example.backup";

// An opener that records what it was asked and answers as told: the
// failure, and the application it used (the one asked for by default).
class RecordingOpener final : public ExternalEditorOpener {
  public:
    explicit RecordingOpener(std::optional<std::string> answer = std::nullopt,
                             std::optional<std::string> application = std::nullopt, std::string name = {})
        : answer_(std::move(answer)), application_(std::move(application)), name_(std::move(name)) {}
    QFuture<EditorOpening> open(const QUrl& fileURL, const std::string& id) const override {
        const std::lock_guard lock(mutex_);
        calls_.emplace_back(fileURL.toString().toStdString(), id);
        QPromise<EditorOpening> promise;
        promise.start();
        promise.addResult(EditorOpening{application_.value_or(id), answer_, name_});
        promise.finish();
        return promise.future();
    }
    std::vector<std::pair<std::string, std::string>> calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    std::optional<std::string> answer_;
    std::optional<std::string> application_;
    std::string name_;
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::string, std::string>> calls_;
};

// A JSON string (for job files) or a shell word (for git commands).
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// What a test changes of the session's parts.
struct Options {
    std::shared_ptr<TaskRunner> tasks = nullptr;
    std::optional<ScriptResolver> resolver = std::nullopt;
    std::map<ScriptKind, std::vector<std::string>> checkers = TrustedChecker::candidates();
    // The daemon at the fixture's socket when absent.
    std::shared_ptr<const JobControlClient> client = nullptr;
    // Runs inside a file save, right after the rename.
    ScriptFile::Hook afterRename = nullptr;
    // The settings' editor when absent.
    EditorBundleIDProvider editorBundleID = nullptr;
    // Whether the session watches the file on disk.
    bool watchDisk = true;
    // Where the watch is set up; the app's file pool when absent.
    std::shared_ptr<TaskRunner> watchTasks = nullptr;
};

// A resolver that takes every path as existing, as it would have a moment
// before the file went away.
ScriptResolver resolverTakingAllAsExisting(const std::string& home) {
    return ScriptResolver(home, [](const std::string&) { return true; });
}

class ScriptEditorSessionTest : public ::testing::Test {
  protected:
    ScriptEditorSessionTest() {
        ::mkdir(home.c_str(), 0700);
        ::mkdir((home + "/scripts").c_str(), 0700);
        ::mkdir((fixture.supportDir() + "/run").c_str(), 0700);
    }

    // The script file access of the app, with the given checker table.
    ScriptFile files(std::map<ScriptKind, std::vector<std::string>> checkers = TrustedChecker::candidates(),
                     ScriptFile::Hook afterRename = nullptr) const {
        return ScriptFile(
            policy(), 10.0, {"/usr/bin/git"}, std::move(checkers),
            [](ScriptKind kind, const std::string& real) { return TrustedChecker::accepts(kind, real); }, {},
            {}, {}, std::move(afterRename));
    }
    ScriptPolicy policy() const { return ScriptPolicy(home, {fixture.supportDir()}); }
    ScriptResolver resolver() const {
        return ScriptResolver(home, [](const std::string& path) {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0;
        });
    }

    std::unique_ptr<ScriptEditorSession> session(Options options = {}) {
        auto editor = std::make_unique<JobEditor>(
            fixture.store(),
            options.client ? options.client : std::make_shared<LiveJobControlClient>(socket, 2.0), sleep);
        ScriptEditorParts parts{std::move(editor),
                                files(options.checkers, options.afterRename),
                                options.resolver ? *options.resolver : resolver(),
                                policy(),
                                options.editorBundleID ? options.editorBundleID
                                                       : editorBundleIDFromSettings(fixture.supportDir()),
                                opener,
                                options.tasks,
                                options.watchDisk,
                                options.watchTasks};
        const ScriptEditorSession::Read read = ScriptEditorSession::read(kLabel, parts);
        return ScriptEditorSession::make(kLabel, std::move(parts), read);
    }

    std::string writeScript(const std::string& relative, const std::string& text) const {
        const std::string path = home + "/" + relative;
        SupportFixture::writeFile(path, text);
        ::chmod(path.c_str(), 0700);
        return path;
    }
    // The job running `argv`, approved.
    std::string writeJob(const std::vector<std::string>& argv) const {
        std::string list;
        for (const std::string& argument : argv) {
            list += (list.empty() ? "" : ",") + quoted(argument);
        }
        const std::string path = fixture.writeJob(R"({"label":")" + std::string(kLabel) + R"(","argv":[)" +
                                                  list + R"(],"triggers":{"interval":3600}})");
        fixture.approve(kLabel);
        return path;
    }
    JobDefinition job() const { return fixture.store().read(kLabel); }

    marnow::test::TempDir dir{"ui-script"};
    std::string home = dir.path() + "/home";
    SupportFixture fixture{dir.path()};
    std::string socket = fixture.supportDir() + "/run/control.sock";
    std::shared_ptr<ImmediateSleep> sleep = std::make_shared<ImmediateSleep>();
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
};

// ---- loading ----

TEST_F(ScriptEditorSessionTest, AFileScriptIsLoadedEditable) {
    const std::string path =
        writeScript("scripts/backup.sh", "#!/bin/bash\nrsync -a ~/Documents /Volumes/B\n");
    writeJob({"/bin/bash", path});
    auto s = session();
    EXPECT_EQ(s->source(),
              ScriptSource(ScriptSource::File{path, ScriptInterpreter{"/bin/bash", ScriptKind::bash}}));
    EXPECT_EQ(s->textValue(), "#!/bin/bash\nrsync -a ~/Documents /Volumes/B\n");
    EXPECT_EQ(s->originalText(), s->textValue());
    EXPECT_EQ(s->readOnlyReasonText(), std::nullopt);
    EXPECT_TRUE(s->warningTexts().empty());
    ASSERT_TRUE(s->fileBaseline());
    EXPECT_EQ(s->fileBaseline()->size, 44);
    EXPECT_EQ(s->jobBaseline(), fixture.store().readWithIdentity(kLabel).identity);
    EXPECT_TRUE(s->canEdit());
    EXPECT_FALSE(s->isModified());
    EXPECT_FALSE(s->canSave());
    EXPECT_TRUE(s->canOpenInExternalEditor());
    EXPECT_EQ(s->locationLine().toStdString(), path + " (bash)");
    EXPECT_EQ(s->sourceKind(), "file");
    EXPECT_EQ(s->numberedLines(),
              (std::vector<NumberedLine>{{1, "#!/bin/bash"}, {2, "rsync -a ~/Documents /Volumes/B"}}));
    EXPECT_EQ(s->numberedLinesModel()->count(), 2);
    EXPECT_EQ(s->repoLineText(), std::nullopt);
    EXPECT_EQ(s->messageText(), std::nullopt);

    // Typing makes it modified and re-numbers the lines.
    s->setText(QStringLiteral("echo one\n\necho three\n"));
    EXPECT_TRUE(s->isModified());
    EXPECT_TRUE(s->canSave());
    EXPECT_EQ(s->numberedLines(), (std::vector<NumberedLine>{{1, "echo one"}, {2, ""}, {3, "echo three"}}));
    s->setText(QStringLiteral("\n"));
    EXPECT_EQ(s->numberedLines(), (std::vector<NumberedLine>{{1, ""}}));
    s->setText(QString());
    EXPECT_TRUE(s->numberedLines().empty());
    EXPECT_EQ(s->numberedLinesModel()->count(), 0);
}

TEST_F(ScriptEditorSessionTest, ASymlinkIsShownButNotEditable) {
    const std::string target = writeScript("scripts/real.sh", "echo real\n");
    const std::string link = home + "/scripts/link.sh";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    writeJob({"/bin/sh", link});
    auto s = session();
    EXPECT_EQ(s->source(),
              ScriptSource(ScriptSource::File{link, ScriptInterpreter{"/bin/sh", ScriptKind::sh}}));
    EXPECT_EQ(s->textValue(), "echo real\n");
    EXPECT_EQ(s->fileBaseline(), std::nullopt);
    EXPECT_EQ(s->readOnlyReasonText(),
              "this file is a symlink to " + target + "; open the target to edit it");
    EXPECT_FALSE(s->canEdit());
    EXPECT_TRUE(s->canOpenInExternalEditor());

    // Open in Editor opens the link's own path.
    test::awaitFuture(s->openInExternalEditor());
    ASSERT_EQ(opener->calls().size(), 1u);
    EXPECT_EQ(opener->calls()[0].first, "file://" + link);
}

TEST_F(ScriptEditorSessionTest, ADanglingRelativeSymlinkIsNeverReadFromTheWorkingDirectory) {
    // The app's working directory holds a file of the link's name.
    const std::string cwd = dir.path() + "/cwd";
    ::mkdir(cwd.c_str(), 0700);
    SupportFixture::writeFile(cwd + "/other.sh", "echo unrelated secret\n");
    const std::string link = home + "/scripts/dangling.sh";
    ASSERT_EQ(::symlink("other.sh", link.c_str()), 0);
    writeJob({"/bin/sh", link});
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    std::unique_ptr<ScriptEditorSession> s;
    try {
        s = session({.resolver = resolverTakingAllAsExisting(home)});
    } catch (...) {
        ASSERT_EQ(::chdir(before), 0);
        throw;
    }
    ASSERT_EQ(::chdir(before), 0);
    EXPECT_EQ(s->textValue(), "");
    EXPECT_EQ(s->fileBaseline(), std::nullopt);
    EXPECT_EQ(s->readOnlyReasonText(), "this file is a symlink to other.sh; open the target to edit it");
    EXPECT_TRUE(s->numberedLines().empty());
}

TEST_F(ScriptEditorSessionTest, AFolderTheSaveRefusesMakesTheScriptReadOnlyAtOnce) {
    // ~/bin is a link into the owner's dotfiles; ~/links/tools leads outside
    // the owner's folders; ~/deep/bin lies below a link that stays at home.
    const std::string dotfiles = home + "/dotfiles";
    ::mkdir(dotfiles.c_str(), 0700);
    ::mkdir((dotfiles + "/bin").c_str(), 0700);
    ::mkdir((dotfiles + "/deep").c_str(), 0700);
    ::mkdir((dotfiles + "/deep/bin").c_str(), 0700);
    const std::string outside = dir.path() + "/elsewhere";
    ::mkdir(outside.c_str(), 0700);
    ::mkdir((outside + "/tools").c_str(), 0700);
    ASSERT_EQ(::symlink((dotfiles + "/bin").c_str(), (home + "/bin").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (home + "/links").c_str()), 0);
    ASSERT_EQ(::symlink((dotfiles + "/deep").c_str(), (home + "/deep").c_str()), 0);
    writeScript("dotfiles/bin/a.sh", "echo a\n");
    SupportFixture::writeFile(outside + "/tools/b.sh", "echo b\n");
    writeScript("dotfiles/deep/bin/c.sh", "echo c\n");

    struct Case {
        std::string path;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases{
        {home + "/bin/a.sh", "the folder " + home + "/bin is not safe to save in: is a symlink to " +
                                 dotfiles + "/bin; name the script by its real path, " + dotfiles +
                                 "/bin/a.sh, to edit it here"},
        {home + "/links/tools/b.sh",
         outside + "/tools/b.sh is outside your own folders or is a shell start-up file; the editor does not "
                   "save it"},
        {home + "/deep/bin/c.sh", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ::unlink(fixture.store().path(kLabel).c_str());
        writeJob({"/bin/sh", c.path});
        auto s = session();
        EXPECT_EQ(s->textValue(), SupportFixture::readFile(c.path)) << "shown as it is";
        EXPECT_EQ(s->readOnlyReasonText(), c.reason);
        EXPECT_EQ(s->canEdit(), !c.reason.has_value());
        if (!c.reason) {
            // What stays editable saves.
            s->setText(QStringLiteral("echo edited\n"));
            EXPECT_TRUE(test::awaitFuture(s->save())) << s->messageText().value_or("");
            EXPECT_EQ(SupportFixture::readFile(c.path), "echo edited\n");
        }
    }
}

TEST_F(ScriptEditorSessionTest, UnreadableFilesAreReadOnlyWithTheirReason) {
    const std::string fifo = home + "/scripts/pipe.sh";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = writeScript("scripts/large.sh", std::string(1048577, '#'));
    const std::string missing = home + "/scripts/missing.sh";
    ::mkdir((home + "/.local").c_str(), 0700);
    ::mkdir((home + "/.local/bin").c_str(), 0700);
    const std::string fifoOnPath = home + "/.local/bin/tool";
    ASSERT_EQ(::mkfifo(fifoOnPath.c_str(), 0600), 0);

    struct Case {
        std::string path;
        std::string reason;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        // The link inspection fails first: no policy warnings.
        {missing, missing + " does not exist", {}},
        // Never opened (it would block, or act for a device).
        {fifo, fifo + " is not a regular file", {}},
        {fifoOnPath,
         fifoOnPath + " is not a regular file",
         {"~/.local/bin is on PATH: runs whenever its name is typed"}},
        {large, "the script is 1048577 bytes; the editor opens and saves up to 1048576 bytes", {}},
    };
    for (const Case& c : cases) {
        writeJob({"/bin/bash", c.path});
        auto s = session({.resolver = resolverTakingAllAsExisting(home)});
        EXPECT_EQ(s->source(),
                  ScriptSource(ScriptSource::File{c.path, ScriptInterpreter{"/bin/bash", ScriptKind::bash}}))
            << c.path;
        EXPECT_EQ(s->readOnlyReasonText(), c.reason);
        EXPECT_EQ(s->warningTexts(), c.warnings) << c.path;
        EXPECT_EQ(s->textValue(), "");
        EXPECT_EQ(s->fileBaseline(), std::nullopt);
        EXPECT_TRUE(s->numberedLines().empty());
        EXPECT_FALSE(s->canEdit());
        EXPECT_TRUE(s->canOpenInExternalEditor());
        ::unlink(fixture.store().path(kLabel).c_str());
    }
}

TEST_F(ScriptEditorSessionTest, HiddenCharactersAreWarnedAboutAfterThePolicy) {
    ::mkdir((home + "/.local").c_str(), 0700);
    ::mkdir((home + "/.local/bin").c_str(), 0700);
    const std::string path = writeScript(".local/bin/ring", "\x07one\n\ttabbed\nplain\n\x07two\n");
    writeJob({"/bin/bash", path});
    auto s = session();
    EXPECT_EQ(s->warningTexts(),
              (std::vector<std::string>{"~/.local/bin is on PATH: runs whenever its name is typed",
                                        "2 lines contain invisible, bidirectional or control characters; the "
                                        "read view shows them escaped"}));
    EXPECT_TRUE(s->canEdit());
    EXPECT_EQ(s->numberedLines()[0].text, "\\x07one");
}

TEST_F(ScriptEditorSessionTest, CarriageReturnsFormOneLineAndAreNotEditedHere) {
    const std::string path = writeScript("scripts/dos.sh", "echo a\r\necho b\r\n");
    writeJob({"/bin/bash", path});
    auto s = session();
    EXPECT_EQ(s->numberedLines(), (std::vector<NumberedLine>{{1, "echo a\\r\necho b\\r\n"}}));
    EXPECT_EQ(s->warningTexts(),
              (std::vector<std::string>{"1 line contains invisible, bidirectional or control characters; the "
                                        "read view shows them escaped"}));
    // The app's text view would turn each CR into a line break.
    EXPECT_EQ(
        s->readOnlyReasonText(),
        "this editor cannot keep the character U+000D of this script unchanged; edit it with another editor");
    EXPECT_FALSE(s->canEdit());
    EXPECT_TRUE(s->fileBaseline());
}

TEST_F(ScriptEditorSessionTest, InlineCodeIsLocatedInArgv) {
    writeJob({"/bin/bash", "-c", "echo hi\n\x07"});
    auto s = session();
    EXPECT_EQ(s->source(), ScriptSource(ScriptSource::Inline{ScriptInterpreter{"/bin/bash", ScriptKind::bash},
                                                             2, "argv[2]"}));
    EXPECT_EQ(s->textValue(), "echo hi\n\x07");
    EXPECT_EQ(s->readOnlyReasonText(), std::nullopt);
    EXPECT_EQ(s->fileBaseline(), std::nullopt);
    EXPECT_TRUE(s->canEdit());
    EXPECT_FALSE(s->canOpenInExternalEditor());
    EXPECT_EQ(s->locationLine(), "inline bash text in the job file, argv[2]");
    EXPECT_EQ(s->warningTexts().size(), 1u);

    // Inline code has no repository line and no external editor.
    test::awaitFuture(s->loadRepoInfo());
    EXPECT_EQ(s->repoLineText(), std::nullopt);
    test::awaitFuture(s->openInExternalEditor());
    EXPECT_EQ(s->messageText(), "Only file scripts can be opened in an external editor.");
    EXPECT_TRUE(opener->calls().empty());
}

TEST_F(ScriptEditorSessionTest, InlineCodeThatCannotBeLocatedIsNoScript) {
    const JobDefinition job = JobDefinition::decode(
        R"({"label":"com.example.backup","argv":["/bin/bash","-c","echo hi"],"manual":true})");
    const ScriptInterpreter bash{"/bin/bash", ScriptKind::bash};
    for (const auto& [fieldPath, text] :
         std::vector<std::pair<std::string, std::string>>{{"argv[3]", "echo hi"},
                                                          {"argv[-1]", "echo hi"},
                                                          {"argv[2]", "echo other"},
                                                          {"argv[x]", "echo hi"}}) {
        const ScriptLoaded loaded = ScriptEditorLoad::loadResolved(
            job, ResolvedScript::inlineCode(text, bash, fieldPath), files(), policy());
        EXPECT_EQ(loaded.source, ScriptSource()) << fieldPath;
        EXPECT_EQ(loaded.text, "");
        EXPECT_EQ(loaded.readOnlyReason,
                  "the inline script field " + fieldPath + " could not be located in the job's argv");
        EXPECT_EQ(loaded.source.locationLine(), "no script");
    }
    // Cut at 200 characters.
    const std::string longPath = "argv[" + std::string(300, '1') + "]";
    const ScriptLoaded cut = ScriptEditorLoad::loadResolved(
        job, ResolvedScript::inlineCode("x", bash, longPath), files(), policy());
    EXPECT_TRUE(cut.readOnlyReason->ends_with("\u2026"));
}

TEST_F(ScriptEditorSessionTest, AModuleRunAndAJobWithoutScriptShowNothing) {
    writeJob({"/usr/bin/python3", "-m", "http.server"});
    auto s = session();
    EXPECT_EQ(s->source(), ScriptSource());
    EXPECT_EQ(s->readOnlyReasonText(), "runs a module (-m http.server), not a script file");
    EXPECT_FALSE(s->canEdit());
    EXPECT_FALSE(s->canOpenInExternalEditor());
    EXPECT_EQ(s->locationLine(), "no script");
    EXPECT_EQ(s->sourceKind(), "none");
    EXPECT_EQ(test::awaitFuture(s->save()), true);  // nothing to write

    s->setText(QStringLiteral("typed"));
    EXPECT_EQ(test::awaitFuture(s->save()), false);
    EXPECT_EQ(s->messageText(), "This script cannot be saved here; nothing was written.");
}

TEST_F(ScriptEditorSessionTest, ReloadOrReportAfterTheJobWasRemovedChangesNothing) {
    const std::string path = writeScript("scripts/a.sh", "echo a\n");
    const std::string jobPath = writeJob({"/bin/bash", path});
    auto s = session();
    s->setText(QStringLiteral("echo edited\n"));
    const ScriptSource source = s->source();
    const auto fileBaseline = s->fileBaseline();
    const FileIdentity jobBaseline = s->jobBaseline();
    ASSERT_EQ(::unlink(jobPath.c_str()), 0);
    EXPECT_FALSE(test::awaitFuture(s->reloadOrReport()));
    EXPECT_EQ(s->messageText(), std::string(kLabel) + ": no job file for " + kLabel);
    EXPECT_EQ(s->textValue(), "echo edited\n");
    EXPECT_EQ(s->originalText(), "echo a\n");
    EXPECT_EQ(s->source(), source);
    EXPECT_EQ(s->fileBaseline(), fileBaseline);
    EXPECT_EQ(s->jobBaseline(), jobBaseline);
}

TEST_F(ScriptEditorSessionTest, ACreationWithoutAJobFileThrows) {
    EXPECT_THROW(session(), JobEditFailure);
}

TEST_F(ScriptEditorSessionTest, TheJobListsWayProtectsTheSupportFolder) {
    // A support folder inside the home folder, as on a real machine.
    const std::string root = home + "/Library";
    ::mkdir(root.c_str(), 0700);
    const SupportFixture support(root);
    ::mkdir((support.supportDir() + "/scripts").c_str(), 0700);
    const std::string inside = support.supportDir() + "/scripts/hook.sh";
    SupportFixture::writeFile(inside, "echo hook\n");
    support.writeJob(R"({"label":"com.example.backup","argv":["/bin/sh",")" + inside +
                     R"("],"triggers":{"manual":true}})");
    SupportFixture::writeFile(support.supportDir() + "/settings.json",
                              R"({"editorBundleID":"org.example.Ed"})");

    auto s = test::awaitFuture(ScriptEditorSession::open(
        kLabel, support.supportDir(), std::make_shared<LiveJobControlClient>(socket, 2.0), home, sleep))();
    EXPECT_EQ(s->textValue(), "echo hook\n");
    EXPECT_EQ(s->readOnlyReasonText(),
              inside + " is inside " + support.supportDir() +
                  ", which the runner keeps; change jobs through the app or marnowctl");
    EXPECT_FALSE(s->canEdit());
    // The editor named in the settings, opened through the desktop entries
    // (none here).
    test::awaitFuture(s->openInExternalEditor());
    EXPECT_EQ(s->messageText(),
              "Could not open in org.example.Ed: Application org.example.Ed is not installed.");
    EXPECT_THROW(test::awaitFailure(ScriptEditorSession::open(
                     "com.example.none", support.supportDir(),
                     std::make_shared<LiveJobControlClient>(socket, 2.0), home, sleep)),
                 JobEditFailure);
}

// ---- saving ----

TEST_F(ScriptEditorSessionTest, ASyntaxErrorWritesNothing) {
    const std::string path = writeScript("scripts/a.sh", "echo a\n");
    writeJob({"/bin/bash", path});
    auto s = session();
    QSignalSpy finished(s.get(), &ScriptEditorSession::saveFinished);
    s->setText(QStringLiteral("if then fi\n"));
    EXPECT_FALSE(test::awaitFuture(s->save()));
    ASSERT_TRUE(s->messageText());
    EXPECT_TRUE(s->messageText()->starts_with("Not saved: syntax error: " + path + ": line 1: "))
        << *s->messageText();
    EXPECT_EQ(SupportFixture::readFile(path), "echo a\n");
    EXPECT_EQ(s->textValue(), "if then fi\n");
    EXPECT_TRUE(s->isModified());
    EXPECT_FALSE(s->saving());
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toBool(), false);
}

TEST_F(ScriptEditorSessionTest, ACleanCheckSavesAndMovesTheBaseline) {
    ::mkdir((home + "/.local").c_str(), 0700);
    ::mkdir((home + "/.local/bin").c_str(), 0700);
    const std::string path = writeScript(".local/bin/backup", "echo a\n");
    writeJob({"/bin/bash", path});
    auto s = session();
    const FileIdentity before = *s->fileBaseline();
    s->setText(QStringLiteral("echo b\n\x07\n"));
    EXPECT_TRUE(test::awaitFuture(s->save()));
    EXPECT_EQ(SupportFixture::readFile(path), "echo b\n\x07\n");
    ASSERT_TRUE(s->messageText());
    EXPECT_TRUE(s->messageText()->starts_with("Saved; the syntax check passed (")) << *s->messageText();
    EXPECT_TRUE(s->messageText()->ends_with("bash)")) << *s->messageText();
    EXPECT_FALSE(s->isModified());
    EXPECT_EQ(s->originalText(), "echo b\n\x07\n");
    EXPECT_NE(s->fileBaseline(), before);
    EXPECT_EQ(s->warningTexts(),
              (std::vector<std::string>{"~/.local/bin is on PATH: runs whenever its name is typed",
                                        "1 line contains invisible, bidirectional or control characters; the "
                                        "read view shows them escaped"}));

    // The new baseline lets the next save through.
    s->setText(QStringLiteral("echo c\n"));
    EXPECT_TRUE(test::awaitFuture(s->save()));
    EXPECT_EQ(SupportFixture::readFile(path), "echo c\n");

    // Unchanged text: true, and nothing is touched.
    const std::string message = *s->messageText();
    EXPECT_TRUE(test::awaitFuture(s->save()));
    EXPECT_EQ(s->messageText(), message);
}

TEST_F(ScriptEditorSessionTest, ASaveWhoseFileCannotBeExaminedAfterwardsStillSaysSaved) {
    const std::string path = writeScript("scripts/job.sh", "echo a\n");
    writeJob({"/bin/bash", path});
    // Right after the rename the file is gone again, so it cannot be
    // examined: the text was written all the same.
    std::string seen;
    // The folder watcher would show the file's removal, and then the other
    // program's write, as soon as it wakes: here the save alone is shown.
    auto s = session({.afterRename =
                          [&seen, path] {
                              seen = SupportFixture::readFile(path);
                              ::unlink(path.c_str());
                          },
                      .watchDisk = false});
    s->setText(QStringLiteral("echo b\n"));
    EXPECT_TRUE(test::awaitFuture(s->save()));
    EXPECT_EQ(seen, "echo b\n");
    ASSERT_TRUE(s->messageText());
    EXPECT_TRUE(s->messageText()->starts_with("Saved; the syntax check passed (")) << *s->messageText();
    EXPECT_TRUE(s->messageText()->ends_with(
        "; its identity could not be read after the save, so reload it before saving again"))
        << *s->messageText();
    EXPECT_FALSE(s->isModified());
    EXPECT_EQ(s->fileBaseline(), std::nullopt);
    EXPECT_EQ(s->conflictText(), std::nullopt);

    // Without a baseline the next save is refused with its reason.
    SupportFixture::writeFile(path, "echo someone else\n");
    s->setText(QStringLiteral("echo c\n"));
    EXPECT_FALSE(test::awaitFuture(s->save()));
    EXPECT_EQ(s->messageText(),
              "Not saved: the file's identity since the last save is not known; reload it first (your edits "
              "are discarded).");
    EXPECT_EQ(SupportFixture::readFile(path), "echo someone else\n");
}

TEST_F(ScriptEditorSessionTest, AKindWithoutACheckerIsWrittenUnchecked) {
    const std::string path = writeScript("scripts/job.js", "console.log(1)\n");
    writeJob({"/usr/bin/node", path});
    auto s = session();
    s->setText(QStringLiteral("console.log(2)\n"));
    EXPECT_TRUE(test::awaitFuture(s->save()));
    EXPECT_EQ(s->messageText(),
              "Saved; not syntax-checked: there is no syntax check for node; the text was saved unchecked");
    EXPECT_EQ(SupportFixture::readFile(path), "console.log(2)\n");

    // A kind whose checker is not installed says where it looked.
    const std::string zsh = writeScript("scripts/a.zsh", "echo 1\n");
    ::unlink(fixture.store().path(kLabel).c_str());
    writeJob({"/bin/zsh", zsh});
    auto z = session({.checkers = {{ScriptKind::zsh, {dir.path() + "/no/zsh"}}}});
    z->setText(QStringLiteral("echo 2\n"));
    EXPECT_TRUE(test::awaitFuture(z->save()));
    EXPECT_EQ(z->messageText(),
              "Saved; not syntax-checked: no trusted syntax checker for zsh is installed (looked for " +
                  dir.path() + "/no/zsh); the text was saved unchecked");
    EXPECT_EQ(SupportFixture::readFile(zsh), "echo 2\n");
}

TEST_F(ScriptEditorSessionTest, AFileChangedOnDiskIsAConflictUntilReloaded) {
    const std::string path = writeScript("scripts/a.sh", "echo a\n");
    writeJob({"/bin/bash", path});
    auto s = session();
    SupportFixture::writeFile(path, "echo from another editor\n");
    s->setText(QStringLiteral("echo mine\n"));
    EXPECT_FALSE(test::awaitFuture(s->save()));
    EXPECT_EQ(s->conflictText(),
              path +
                  " changed since you opened it; nothing was written. Reload to see the current "
                  "file (your edits are discarded), or Cancel.");
    EXPECT_EQ(s->messageText(), std::nullopt);
    EXPECT_EQ(SupportFixture::readFile(path), "echo from another editor\n");
    EXPECT_FALSE(s->canSave());
    EXPECT_FALSE(test::awaitFuture(s->save()));

    ASSERT_TRUE(test::awaitFuture(s->reloadOrReport()));
    EXPECT_EQ(s->conflictText(), std::nullopt);
    EXPECT_EQ(s->textValue(), "echo from another editor\n");
    EXPECT_FALSE(s->isModified());
    s->setText(QStringLiteral("echo mine\n"));
    EXPECT_TRUE(test::awaitFuture(s->save()));
    EXPECT_EQ(SupportFixture::readFile(path), "echo mine\n");
}

TEST_F(ScriptEditorSessionTest, ASecondSaveDuringOneReturnsFalse) {
    const std::string path = writeScript("scripts/a.sh", "echo a\n");
    writeJob({"/bin/bash", path});
    auto held = std::make_shared<test::HeldTasks>();
    auto s = session({.tasks = held});
    s->setText(QStringLiteral("echo b\n"));
    QFuture<bool> first = s->save();
    EXPECT_TRUE(s->saving());
    EXPECT_FALSE(s->canSave());
    QFuture<bool> second = s->save();
    ASSERT_TRUE(second.isFinished());
    EXPECT_FALSE(second.result());
    EXPECT_EQ(held->size(), 1u);
    held->runAll();
    EXPECT_TRUE(test::awaitFuture(first));
    EXPECT_FALSE(s->saving());
    EXPECT_EQ(SupportFixture::readFile(path), "echo b\n");
}

TEST_F(ScriptEditorSessionTest, ASaveDoneBeforeSaveReturnsStillEndsAfterwards) {
    // The check and the write may be over, and the reload answered, before
    // save() has attached what publishes them.
    const std::string path = writeScript("scripts/a.sh", "echo a\n");
    std::string jobPath;
    for (const bool inlineCode : {false, true}) {
        ::unlink(jobPath.c_str());
        jobPath = inlineCode ? writeJob({"/bin/bash", "-c", "echo old"}) : writeJob({"/bin/bash", path});
        auto s = session({.tasks = std::make_shared<test::AtOnceTasks>(),
                          .client = std::make_shared<test::AnsweredAtOnce>()});
        s->setText(QStringLiteral("echo b\n"));
        QSignalSpy finished(s.get(), &ScriptEditorSession::saveFinished);
        QFuture<bool> saving = s->save();
        EXPECT_TRUE(s->saving()) << inlineCode;
        EXPECT_FALSE(saving.isFinished()) << inlineCode;
        EXPECT_EQ(finished.count(), 0) << inlineCode;
        EXPECT_TRUE(test::awaitFuture(saving)) << inlineCode;
        EXPECT_FALSE(s->saving());
        ASSERT_EQ(finished.count(), 1) << inlineCode;
        EXPECT_TRUE(finished.at(0).at(0).toBool());
        EXPECT_FALSE(s->isModified());
    }
    EXPECT_EQ(SupportFixture::readFile(path), "echo b\n");
    EXPECT_EQ(job().argv[2], "echo b\n");
}

TEST_F(ScriptEditorSessionTest, InlineCodeWithTheDaemonDownIsWrittenAndAwaitsApproval) {
    const std::string jobPath = writeJob({"/bin/bash", "-c", "echo old"});
    auto s = session();
    s->setText(QStringLiteral("echo new\n"));
    EXPECT_TRUE(test::awaitFuture(s->save()));
    EXPECT_EQ(job().argv[2], "echo new\n");
    ASSERT_TRUE(s->messageText());
    EXPECT_TRUE(
        s->messageText()->starts_with("com.example.backup: saved; waiting for your approval (marnowctl "
                                      "approve com.example.backup); the daemon "
                                      "keeps the approved version until then; the syntax check passed ("))
        << *s->messageText();
    EXPECT_FALSE(s->isModified());
    // The job read again still holds what was written: its identity is the
    // new baseline.
    EXPECT_EQ(s->jobBaseline(), fixture.store().readWithIdentity(kLabel).identity);
    EXPECT_TRUE(s->warningTexts().empty());
    (void)jobPath;
}

TEST_F(ScriptEditorSessionTest, InlineCodeWithTheApprovalSheetIsWrittenOnlyOnceApproved) {
    const std::string jobPath = writeJob({"/bin/bash", "-c", "echo old"});
    const std::string before = SupportFixture::readFile(jobPath);
    auto approvals = test::standInApprovals();
    auto s = session();
    s->editor().setApprovals(approvals.get());
    s->setText(QStringLiteral("echo new\n"));

    QFuture<bool> saving = s->save();
    ASSERT_TRUE(test::cancelSheet(*approvals));
    EXPECT_FALSE(test::awaitFuture(saving));
    EXPECT_EQ(s->messageText(), "com.example.backup: the approval was cancelled; nothing was written");
    EXPECT_EQ(SupportFixture::readFile(jobPath), before);
    EXPECT_TRUE(s->isModified());

    saving = s->save();
    test::awaitCondition([&] { return approvals->current() != nullptr; }, "the sheet");
    // The sheet reviews the new argument in the job's bytes.
    EXPECT_NE(approvals->current()->review().indexOf(QStringLiteral("'echo new\\n'")), -1)
        << approvals->current()->review().toStdString();
    ASSERT_TRUE(test::typeIntoSheet(*approvals, test::kOwnerPassword));
    EXPECT_TRUE(test::awaitFuture(saving));
    EXPECT_EQ(job().argv[2], "echo new\n");
    const auto loaded = fixture.store().ledger().read();
    ASSERT_TRUE(loaded.ifOk());
    EXPECT_TRUE(loaded.ifOk()->approves(kLabel, SupportFixture::readFile(jobPath)));
    ASSERT_TRUE(s->messageText());
    EXPECT_TRUE(
        s->messageText()->starts_with("com.example.backup: saved; the daemon is not running and applies "
                                      "it when it starts; the syntax check passed ("))
        << *s->messageText();
    EXPECT_FALSE(s->isModified());
}

TEST_F(ScriptEditorSessionTest, AnotherWriterDuringTheReloadKeepsTheOldBaseline) {
    const std::string jobPath = writeJob({"/bin/bash", "-c", "echo old"});
    ScriptedControlServer server(socket);
    // While the daemon is asked to reload, another writer changes argv[2].
    server.then(ScriptedControlServer::reply([jobPath](const IPCRequest& request) {
        JobDefinition changed = JobDefinition::decode(SupportFixture::readFile(jobPath));
        changed.argv[2] = "echo theirs";
        SupportFixture::writeFile(jobPath, changed.encoded());
        return IPCResponse::success(request.id, JSONValue::object());
    }));
    auto s = session();
    const FileIdentity before = s->jobBaseline();
    s->setText(QStringLiteral("echo mine"));
    EXPECT_TRUE(test::awaitFuture(s->save()));
    EXPECT_EQ(s->jobBaseline(), before);

    // So the next save meets the conflict check instead of overwriting.
    s->setText(QStringLiteral("echo again"));
    EXPECT_FALSE(test::awaitFuture(s->save()));
    EXPECT_EQ(
        s->conflictText(),
        "com.example.backup: the job file changed since you opened the editor; nothing was written. Reload "
        "to see the current file (your edits are discarded), or Cancel.");
    EXPECT_EQ(job().argv[2], "echo theirs");
}

TEST_F(ScriptEditorSessionTest, AnInlineCheckThatFailsNeverReachesTheJobEditor) {
    writeJob({"/bin/bash", "-c", "echo old"});
    ScriptedControlServer server(socket);
    const std::string before = SupportFixture::readFile(fixture.store().path(kLabel));
    auto s = session();
    s->setText(QStringLiteral("if then fi"));
    EXPECT_FALSE(test::awaitFuture(s->save()));
    ASSERT_TRUE(s->messageText());
    EXPECT_TRUE(
        s->messageText()->starts_with("Not saved: syntax error: com.example.backup argv[2]: line 1: "))
        << *s->messageText();
    EXPECT_EQ(SupportFixture::readFile(fixture.store().path(kLabel)), before);
    EXPECT_EQ(s->editor().counter(), 0);
    EXPECT_TRUE(server.requests().empty());
}

// ---- repository line and external editor ----

TEST_F(ScriptEditorSessionTest, TheRepositoryLineFollowsGit) {
    const std::string repo = home + "/tools";
    ::mkdir(repo.c_str(), 0700);
    const std::string path = writeScript("tools/deploy.sh", "echo deploy\n");
    const std::string git = "git -C " + quoted(repo) + " -c user.name=t -c user.email=t@example.com ";
    ASSERT_EQ(
        std::system(
            (git + "init -q -b main && " + git + "add deploy.sh && " + git + "commit -q -m one").c_str()),
        0);
    writeJob({"/bin/bash", path});
    auto s = session();
    test::awaitFuture(s->loadRepoInfo());
    EXPECT_EQ(s->repoLineText(), "Repository " + repo + ", branch main: clean");

    SupportFixture::writeFile(path, "echo changed\n");
    test::awaitFuture(s->loadRepoInfo());
    EXPECT_EQ(s->repoLineText(), "Repository " + repo + ", branch main: this file has uncommitted changes");

    const std::string outside = writeScript("scripts/loose.sh", "echo loose\n");
    ::unlink(fixture.store().path(kLabel).c_str());
    writeJob({"/bin/bash", outside});
    auto loose = session();
    test::awaitFuture(loose->loadRepoInfo());
    EXPECT_EQ(loose->repoLineText(), "Not in a git repository");
}

TEST_F(ScriptEditorSessionTest, TheEditorComesFromTheSettingsOnEveryOpen) {
    const std::string path = writeScript("scripts/a.sh", "echo a\n");
    writeJob({"/bin/bash", path});
    auto s = session();
    const std::string settings = fixture.supportDir() + "/settings.json";

    test::awaitFuture(s->openInExternalEditor());  // no settings file
    SupportFixture::writeFile(settings, "{not json");
    test::awaitFuture(s->openInExternalEditor());
    SupportFixture::writeFile(settings, R"({"editorBundleID":"org.gnome.TextEditor"})");
    test::awaitFuture(s->openInExternalEditor());
    const auto calls = opener->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], std::make_pair("file://" + path, std::string("com.apple.TextEdit")));
    EXPECT_EQ(calls[1].second, "com.apple.TextEdit");
    EXPECT_EQ(calls[2].second, "org.gnome.TextEditor");
    EXPECT_EQ(s->messageText(), "Opened in org.gnome.TextEditor.");

    opener = std::make_shared<RecordingOpener>("Application org.gnome.TextEditor is not installed.");
    auto failing = session();
    test::awaitFuture(failing->openInExternalEditor());
    EXPECT_EQ(failing->messageText(),
              "Could not open in org.gnome.TextEditor: Application org.gnome.TextEditor is not installed.");
}

// The default setting opens the desktop's default application: the message
// names the application that opened the script, not the setting.
TEST_F(ScriptEditorSessionTest, TheMessageNamesTheApplicationThatOpened) {
    const std::string path = writeScript("scripts/a.sh", "echo a\n");
    writeJob({"/bin/bash", path});
    opener = std::make_shared<RecordingOpener>(std::nullopt, "org.gnome.TextEditor");
    auto s = session();
    test::awaitFuture(s->openInExternalEditor());
    ASSERT_EQ(opener->calls().size(), 1u);
    EXPECT_EQ(opener->calls()[0].second, "com.apple.TextEdit");
    EXPECT_EQ(s->messageText(), "Opened in org.gnome.TextEditor.");

    opener = std::make_shared<RecordingOpener>(
        "No text editor is set up for application/x-shellscript; set one in Settings \u2192 Editor",
        "the default editor");
    auto none = session();
    test::awaitFuture(none->openInExternalEditor());
    EXPECT_EQ(
        none->messageText(),
        "Could not open in the default editor: No text editor is set up for application/x-shellscript; set "
        "one in Settings \u2192 Editor");

    // An entry with a name is named by it, as the desktop shows it.
    opener = std::make_shared<RecordingOpener>(std::nullopt, "org.xfce.mousepad", "Mousepad");
    auto named = session();
    test::awaitFuture(named->openInExternalEditor());
    EXPECT_EQ(named->messageText(), "Opened in Mousepad.");
}

// The settings file is read on the task runner: while that read is parked,
// the window's events go on, and the opener is asked once it answers.
TEST_F(ScriptEditorSessionTest, TheEditorSettingIsReadOffTheGuiThread) {
    const std::string path = writeScript("scripts/a.sh", "echo a\n");
    writeJob({"/bin/bash", path});
    auto gate = std::make_shared<test::Gate>();
    Options options;
    options.editorBundleID = [gate] {
        gate->pass();
        return std::string("org.example.Editor");
    };
    auto s = session(options);
    QFuture<void> opened = s->openInExternalEditor();
    test::awaitCondition([&] { return gate->arrivals() == 1; }, "the settings read");
    EXPECT_TRUE(test::postedEventRuns()) << "the GUI thread does not wait for the settings";
    EXPECT_FALSE(opened.isFinished());
    EXPECT_TRUE(opener->calls().empty());
    gate->open();
    test::awaitFuture(opened);
    ASSERT_EQ(opener->calls().size(), 1U);
    EXPECT_EQ(opener->calls()[0].second, "org.example.Editor");
}

// A save made in another editor: the sheet without edits shows it; with
// edits it is a conflict until a reload; an unchanged file changes nothing.
TEST_F(ScriptEditorSessionTest, AScriptChangedOnDiskIsShownOrMarked) {
    struct Case {
        const char* name;
        std::optional<std::string> typed;   // an edit made before the change
        std::optional<std::string> onDisk;  // what another editor saves
        std::string text;                   // what the sheet then holds
        bool conflict;
        std::optional<std::string> message;
    };
    const std::string path = home + "/scripts/a.sh";
    const std::vector<Case> cases{
        {"no edits", std::nullopt, std::string("echo elsewhere\n"), "echo elsewhere\n", false,
         path + " changed on disk; this shows it as it is now."},
        {"edits", std::string("echo mine\n"), std::string("echo elsewhere\n"), "echo mine\n", true,
         std::nullopt},
        {"nothing changed", std::nullopt, std::nullopt, "echo a\n", false, std::nullopt},
    };
    writeScript("scripts/a.sh", "echo a\n");
    writeJob({"/bin/bash", path});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeScript("scripts/a.sh", "echo a\n");
        auto held = std::make_shared<test::HeldTasks>();
        Options options;
        options.tasks = held;
        auto s = session(options);
        if (c.typed) {
            s->setText(QString::fromStdString(*c.typed));
        }
        if (c.onDisk) {
            writeScript("scripts/a.sh", *c.onDisk);
        }
        QFuture<void> checked = s->checkDisk();
        held->runAll();
        test::awaitFuture(checked);
        EXPECT_EQ(s->textValue(), c.text);
        EXPECT_EQ(s->conflictText().has_value(), c.conflict);
        EXPECT_EQ(s->messageText(), c.message);
        if (c.conflict) {
            EXPECT_EQ(*s->conflictText(), path +
                                              " changed since you opened it, in another editor perhaps; your "
                                              "edits here cannot be saved over it. Reload to see the current "
                                              "file (your edits are discarded), or Cancel.");
            EXPECT_FALSE(s->canSave());
        } else {
            EXPECT_FALSE(s->isModified());
            EXPECT_EQ(s->originalText(), c.text);
        }
    }

    // Without a check asked for, the file being watched asks for one.
    writeScript("scripts/a.sh", "echo a\n");
    auto watched = session();
    test::awaitCondition([&] { return watched->watchedPaths().size() == 2; }, "the watch set up");
    writeScript("scripts/a.sh", "echo from the watch\n");
    test::awaitCondition([&] { return watched->textValue() == "echo from the watch\n"; }, "the watch");
}

// The script and its folder may sit on a mount that does not answer: the
// watch is set up on its task runner, never on the GUI thread, after the
// load and after every reload and check, and its result is applied on the
// GUI thread.
TEST_F(ScriptEditorSessionTest, TheWatchIsSetUpOffTheGuiThread) {
    const std::string path = writeScript("scripts/a.sh", "echo a\n");
    writeJob({"/bin/bash", path});
    auto held = std::make_shared<test::HeldTasks>();
    Options options;
    options.watchTasks = held;
    auto s = session(options);
    EXPECT_TRUE(s->watchedPaths().empty()) << "nothing looked up on the GUI thread";
    ASSERT_EQ(held->size(), 1u) << "the set-up waits on its runner";
    // A change before the watch is in place is not seen.
    writeScript("scripts/a.sh", "echo early\n");
    test::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(s->textValue(), "echo a\n");

    held->runAll();
    test::awaitCondition([&] { return s->watchedPaths().size() == 2; }, "the watch applied");
    EXPECT_EQ(s->watchedPaths(), (std::vector<std::string>{home + "/scripts", path}));
    writeScript("scripts/a.sh", "echo seen\n");
    // The check the change asks for sets the watch up again (the file may
    // have been replaced): on the runner too.
    test::awaitCondition([&] { return s->textValue() == "echo seen\n"; }, "the check the watch asked for");
    test::awaitCondition([&] { return held->size() == 1; }, "the watch set up again");
    held->runAll();
}

}  // namespace
}  // namespace marnow::ui
