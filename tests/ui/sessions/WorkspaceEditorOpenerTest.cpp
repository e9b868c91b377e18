/*
 * Runs WorkspaceEditorOpener against desktop entries in a temporary folder, whose Exec lines
 * mostly start a small shell script that records its arguments. A test writes entries, opens a
 * script path through open, openWith or openNow, then compares the returned result and the
 * recording. The recording is a file shared by all launches of one test, so loops remove it before
 * each case. Further tests check the parts that feed a launch: the folders searched, the terminal
 * found on PATH, the answers of xdg-mime and the editor named in the settings.
 */
#include "MarnowUI/sessions/WorkspaceEditorOpener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/SupportFixture.hpp"
#include "tests/ui/support/UiTestSupport.hpp"

namespace marnow::ui {
namespace {

using test::SupportFixture;

// Sets an environment variable for one test and restores it.
class ScopedVariable {
  public:
    // Keeps the name as a pointer, so it must outlive the object; the tests pass string literals.
    // The old value is copied before setenv, which may invalidate what getenv returned.
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    // An empty old_ means the variable was not set before. It is then removed again, because an
    // empty value would not be the same state as an unset one.
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly over a newer value.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class WorkspaceEditorOpenerTest : public ::testing::Test {
  protected:
    // The member initializers have run by now, so the paths below are ready. The recorder writes
    // to a .tmp file and renames it at the end; a reader polling for the final name therefore sees
    // a complete recording or none. The closing full stop marks the end of the arguments.
    WorkspaceEditorOpenerTest() {
        // Parents come before their children, since mkdir creates one level at a time.
        for (const std::string& folder :
             {dataHome, dataHome + "/applications", dataDir, dataDir + "/applications"}) {
            ::mkdir(folder.c_str(), 0700);
        }
        // An editor that writes its arguments, one a line, then a full stop.
        marnow::test::writeFile(recorder,
                                "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + recorded +
                                    ".tmp\nprintf . >> " + recorded + ".tmp\nmv " + recorded + ".tmp " +
                                    recorded + "\n",
                                0755);
    }

    // The identifier goes into the path unchecked, so a test can also place entries in a subfolder
    // or under a hidden name. The folder must already exist.
    void writeEntry(const std::string& folder, const std::string& id, const std::string& body) const {
        SupportFixture::writeFile(folder + "/applications/" + id + ".desktop", body);
    }
    // The editor runs on its own after the opener has returned, so this polls every 10 ms for up
    // to 10 seconds. On timeout it returns a text that matches no expected recording, and the
    // failed comparison then says what happened.
    std::string recordedArguments() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat st {};
            if (::stat(recorded.c_str(), &st) == 0) {
                return SupportFixture::readFile(recorded);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "(the editor never ran)";
    }
    // Gives the data home first and the data dir second, without touching the environment. The
    // home folder does not matter here, because a data home is given.
    std::vector<std::string> folders() const {
        return WorkspaceEditorOpener::applicationFolders(dataHome.c_str(), "/nonexistent-home",
                                                         dataDir.c_str());
    }

    // Must stay the first member: the paths below are built from it in order of declaration. It is
    // also destroyed last.
    marnow::test::TempDir dir{"ui-opener"};
    std::string dataHome = dir.path() + "/data-home";
    std::string dataDir = dir.path() + "/data-dir";
    std::string recorder = dir.path() + "/record.sh";
    std::string recorded = dir.path() + "/arguments";
    // The space is deliberate: the path has to reach the editor as one argument, which the
    // recorder shows as one line.
    std::string script = dir.path() + "/my script.sh";
};

TEST_F(WorkspaceEditorOpenerTest, ADesktopEntryInTheDataDirsReceivesThePath) {
    writeEntry(dataDir, "org.example.Recorder",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder + " --wait %f\n");
    // The relative part must be skipped. Together with a data home that does not exist, this keeps
    // entries installed on the host out of the search.
    const ScopedVariable dirs("XDG_DATA_DIRS", "relative/ignored:" + dataDir);
    const ScopedVariable home("XDG_DATA_HOME", dir.path() + "/empty-home");
    const WorkspaceEditorOpener opener;
    const EditorOpening opening = test::awaitFuture(
        opener.open(QUrl::fromLocalFile(QString::fromStdString(script)), "org.example.Recorder"));
    EXPECT_EQ(opening, (EditorOpening{"org.example.Recorder", std::nullopt, "Recorder"}));
    EXPECT_EQ(opening.shownName(), "Recorder") << "the name the owner knows it by";
    EXPECT_EQ(recordedArguments(), "--wait\n" + script + "\n.");
    // Without a name from the entry, the identifier is shown instead.
    EXPECT_EQ((EditorOpening{"org.example.Unnamed", std::nullopt}).shownName(), "org.example.Unnamed");
}

TEST_F(WorkspaceEditorOpenerTest, TheDataHomeComesFirstAndCanHideAnEntry) {
    writeEntry(dataDir, "org.example.Editor", "[Desktop Entry]\nExec=" + recorder + " --system %u\n");
    // The same identifier now exists in both folders, and folders() lists the data home first, so
    // --mine must win over --system. With %u the editor gets the URL exactly as passed, with %20
    // left encoded.
    writeEntry(dataHome, "org.example.Editor", "[Desktop Entry]\nExec=" + recorder + " --mine %u\n");
    EXPECT_EQ(
        WorkspaceEditorOpener::openNow(script, "file:///x/my%20script.sh", "org.example.Editor", folders()),
        std::nullopt);
    EXPECT_EQ(recordedArguments(), "--mine\nfile:///x/my%20script.sh\n.");

    // A hidden entry ends the search. The usable entry of the same name in the data dir is still
    // there, yet it must not be opened.
    writeEntry(dataHome, "org.example.Editor", "[Desktop Entry]\nHidden=true\nExec=" + recorder + " %f\n");
    EXPECT_EQ(WorkspaceEditorOpener::openNow(script, "file:///x", "org.example.Editor", folders()),
              "Application org.example.Editor is not installed.");
}

TEST_F(WorkspaceEditorOpenerTest, IdentifiersWithoutAnEntryAreNotInstalled) {
    // A file that an identifier with "/" or a leading "." would reach.
    writeEntry(dataDir, "ok", "[Desktop Entry]\nExec=" + recorder + " %f\n");
    ::mkdir((dataDir + "/applications/sub").c_str(), 0700);
    writeEntry(dataDir, "sub/evil", "[Desktop Entry]\nExec=" + recorder + " %f\n");
    writeEntry(dataDir, ".hidden", "[Desktop Entry]\nExec=" + recorder + " %f\n");
    // openNow takes each identifier literally, so even the two values that elsewhere mean the
    // default application are reported as not installed. For sub/evil, ../applications/ok and
    // .hidden a matching file does exist, which shows that the form of the identifier is what
    // rules them out.
    for (const std::string id :
         {"com.apple.TextEdit", "org.example.Missing", "sub/evil", "../applications/ok", ".hidden", ""}) {
        EXPECT_EQ(WorkspaceEditorOpener::openNow(script, "file:///x", id, folders()),
                  "Application " + id + " is not installed.");
    }
    struct stat st {};
    EXPECT_NE(::stat(recorded.c_str(), &st), 0);
}

TEST_F(WorkspaceEditorOpenerTest, UnusableEntriesSayWhy) {
    writeEntry(dataDir, "org.example.NoExec", "[Desktop Entry]\nName=x\n");
    // The quote opens before the program and is never closed, so the line cannot be split into
    // arguments.
    writeEntry(dataDir, "org.example.Quote", "[Desktop Entry]\nExec=\"" + recorder + " %f\n");
    writeEntry(dataDir, "org.example.Gone", "[Desktop Entry]\nExec=marnow-no-such-editor %f\n");
    const std::string entries = dataDir + "/applications/";
    EXPECT_EQ(WorkspaceEditorOpener::openNow(script, "file:///x", "org.example.NoExec", folders()),
              "the desktop entry " + entries + "org.example.NoExec.desktop has no Exec line");
    EXPECT_EQ(
        WorkspaceEditorOpener::openNow(script, "file:///x", "org.example.Quote", folders()),
        "the Exec line of " + entries + "org.example.Quote.desktop cannot be used: an unterminated quote");
    // The entry itself is fine, but its program does not exist. The failed start comes back as the
    // result of openNow, and strerror keeps the expected text independent of the C library's
    // wording.
    EXPECT_EQ(WorkspaceEditorOpener::openNow(script, "file:///x", "org.example.Gone", folders()),
              "marnow-no-such-editor: " + std::string(std::strerror(ENOENT)));
}

TEST_F(WorkspaceEditorOpenerTest, SearchFoldersFollowTheBaseDirectoryRules) {
    using Folders = std::vector<std::string>;
    EXPECT_EQ(WorkspaceEditorOpener::applicationFolders(nullptr, "/home/a", nullptr),
              (Folders{"/home/a/.local/share/applications", "/usr/local/share/applications",
                       "/usr/share/applications"}));
    // Splitting /x::rel:/y gives /x, an empty part, rel and /y; only the two absolute ones are
    // kept, in order. The home folder is not used, as a data home is given.
    EXPECT_EQ(WorkspaceEditorOpener::applicationFolders("/d", "/home/a", "/x::rel:/y"),
              (Folders{"/d/applications", "/x/applications", "/y/applications"}));
    // Empty values count as unset and give the same folders as null.
    EXPECT_EQ(WorkspaceEditorOpener::applicationFolders("", "/home/a", ""),
              (Folders{"/home/a/.local/share/applications", "/usr/local/share/applications",
                       "/usr/share/applications"}));
    // The relative data home is ignored and no home folder is known, so only the data dir remains.
    EXPECT_EQ(WorkspaceEditorOpener::applicationFolders("relative", nullptr, "/z"),
              (Folders{"/z/applications"}));
}

// The macOS default and an empty setting open the desktop's default
// application for the script's type, then for text/plain; any other
// identifier is a desktop entry as it stands and the desktop is not asked.
TEST_F(WorkspaceEditorOpenerTest, TheDefaultSettingOpensTheDesktopsDefaultApplication) {
    writeEntry(dataDir, "org.example.Shell", "[Desktop Entry]\nExec=" + recorder + " --shell %f\n");
    writeEntry(dataDir, "org.example.Plain", "[Desktop Entry]\nExec=" + recorder + " --plain %f\n");
    using Answers = std::map<std::string, DefaultApplicationAnswer>;
    struct Case {
        const char* what;
        std::string id;
        Answers answers;
        EditorOpening expected;
        const char* arguments;  // nullptr: the editor does not run
    };
    // The expected messages are put together from these two parts, with the reason the desktop
    // could not be asked, if there is one, in brackets between them.
    const std::string noEditor = "No text editor is set up for application/x-shellscript";
    const std::string where = "; set one in Settings \u2192 Editor";
    // Where answers lacks a type, the desktop has no default for it. An answer that names an entry
    // which is not installed counts the same way, and the search goes on to text/plain. When both
    // queries fail for the same reason, the message gives it once.
    const Case cases[] = {
        {"the script's type",
         "com.apple.TextEdit",
         {{"application/x-shellscript", {"org.example.Shell", {}}}},
         {"org.example.Shell", std::nullopt},
         "--shell"},
        {"an empty setting",
         "",
         {{"application/x-shellscript", {"org.example.Shell", {}}}},
         {"org.example.Shell", std::nullopt},
         "--shell"},
        {"text/plain when the type has none",
         "com.apple.TextEdit",
         {{"text/plain", {"org.example.Plain", {}}}},
         {"org.example.Plain", std::nullopt},
         "--plain"},
        {"text/plain when the type's entry is gone",
         "com.apple.TextEdit",
         {{"application/x-shellscript", {"org.example.Gone", {}}}, {"text/plain", {"org.example.Plain", {}}}},
         {"org.example.Plain", std::nullopt},
         "--plain"},
        {"no default at all", "com.apple.TextEdit", {}, {"the default editor", noEditor + where}, nullptr},
        {"a desktop that cannot be asked",
         "com.apple.TextEdit",
         {{"application/x-shellscript", {{}, "xdg-mime could not be run: No such file or directory"}},
          {"text/plain", {{}, "xdg-mime could not be run: No such file or directory"}}},
         {"the default editor", noEditor + " (xdg-mime could not be run: No such file or directory)" + where},
         nullptr},
        {"another identifier",
         "org.example.Plain",
         {{"application/x-shellscript", {"org.example.Shell", {}}}},
         {"org.example.Plain", std::nullopt},
         "--plain"},
        {"another identifier without an entry",
         "org.example.Missing",
         {{"application/x-shellscript", {"org.example.Shell", {}}}},
         {"org.example.Missing", "Application org.example.Missing is not installed."},
         nullptr},
    };
    // The recording of the previous case has to go first, or recordedArguments would return it at
    // once.
    for (const Case& c : cases) {
        ::unlink(recorded.c_str());
        std::vector<std::string> asked;
        const DefaultApplicationQuery query = [&](const std::string& type) {
            asked.push_back(type);
            const auto found = c.answers.find(type);
            return found == c.answers.end() ? DefaultApplicationAnswer{} : found->second;
        };
        EXPECT_EQ(WorkspaceEditorOpener::openWith(script, "file:///x", c.id, folders(),
                                                  "application/x-shellscript", query),
                  c.expected)
            << c.what;
        if (c.arguments != nullptr) {
            EXPECT_EQ(recordedArguments(), std::string(c.arguments) + "\n" + script + "\n.") << c.what;
        } else {
            struct stat st {};
            EXPECT_NE(::stat(recorded.c_str(), &st), 0) << c.what;
        }
        // An identifier that names an entry is final: the desktop must not be asked, not even when
        // that entry is missing.
        if (!WorkspaceEditorOpener::meansDefaultApplication(c.id)) {
            EXPECT_TRUE(asked.empty()) << c.what;
        }
    }
}

// A desktop entry with Terminal=true (vim, nano: Debian's defaults for
// scripts where no desktop is installed) runs inside a terminal emulator; it
// is never started bare, where it would read from nothing and draw into the
// app's own output. Without a terminal the default road goes on to
// text/plain, and says why when nothing else opens the file.
TEST_F(WorkspaceEditorOpenerTest, TerminalEntriesRunInATerminalEmulator) {
    // vim need not be installed, since the program that starts is the terminal, and vim is only
    // one of its arguments.
    writeEntry(dataDir, "vim", "[Desktop Entry]\nTerminal=true\nExec=vim %f\n");
    writeEntry(dataDir, "org.example.Plain",
               "[Desktop Entry]\nTerminal=false\nExec=" + recorder + " --plain %f\n");
    // The recorder plays the terminal, so the recording shows the whole command: -e, then vim,
    // then the script path.
    const WorkspaceEditorOpener::TerminalPrefix terminal = std::vector<std::string>{recorder, "-e"};
    const std::string noTerminal =
        "vim runs in a terminal, and no terminal emulator was found (x-terminal-emulator, xterm); set a "
        "graphical editor in Settings \u2192 Editor";
    using Answers = std::map<std::string, DefaultApplicationAnswer>;
    struct Case {
        const char* what;
        std::string id;
        Answers answers;
        // nullopt says that no terminal emulator was found.
        WorkspaceEditorOpener::TerminalPrefix terminal;
        EditorOpening expected;
        const char* arguments;  // nullptr: nothing runs
    };
    // The third and fourth cases differ only in the terminal: with one, vim opens the file and
    // text/plain is not needed; without one, the graphical entry for text/plain is used. In the
    // last case both types lead to vim, so the result names vim and not the default editor.
    const Case cases[] = {
        {"the entry named, in the terminal", "vim", {}, terminal, {"vim", std::nullopt}, "-e\nvim\n"},
        {"the entry named, no terminal", "vim", {}, std::nullopt, {"vim", noTerminal}, nullptr},
        {"the default, in the terminal",
         "",
         {{"application/x-shellscript", {"vim", {}}}, {"text/plain", {"org.example.Plain", {}}}},
         terminal,
         {"vim", std::nullopt},
         "-e\nvim\n"},
        {"the default, no terminal: text/plain's graphical editor",
         "",
         {{"application/x-shellscript", {"vim", {}}}, {"text/plain", {"org.example.Plain", {}}}},
         std::nullopt,
         {"org.example.Plain", std::nullopt},
         "--plain\n"},
        {"the default, no terminal and nothing else",
         "com.apple.TextEdit",
         {{"application/x-shellscript", {"vim", {}}}, {"text/plain", {"vim", {}}}},
         std::nullopt,
         {"vim", noTerminal},
         nullptr},
    };
    for (const Case& c : cases) {
        ::unlink(recorded.c_str());
        const DefaultApplicationQuery query = [&](const std::string& type) {
            const auto found = c.answers.find(type);
            return found == c.answers.end() ? DefaultApplicationAnswer{} : found->second;
        };
        EXPECT_EQ(WorkspaceEditorOpener::openWith(script, "file:///x", c.id, folders(),
                                                  "application/x-shellscript", query, c.terminal),
                  c.expected)
            << c.what;
        if (c.arguments != nullptr) {
            EXPECT_EQ(recordedArguments(), std::string(c.arguments) + script + "\n.") << c.what;
        } else {
            // A process started by mistake needs a moment to write its recording; without the
            // pause its absence would prove little.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            struct stat st {};
            EXPECT_NE(::stat(recorded.c_str(), &st), 0) << c.what;
        }
    }
}

// The terminal is the first of the list found on PATH, in the list's order;
// relative folders and files that cannot be run do not count.
TEST_F(WorkspaceEditorOpenerTest, TheTerminalIsFoundOnThePath) {
    const std::string first = dir.path() + "/bin1";
    const std::string second = dir.path() + "/bin2";
    ::mkdir(first.c_str(), 0700);
    ::mkdir(second.c_str(), 0700);
    marnow::test::writeFile(first + "/xterm", "#!/bin/sh\n", 0755);
    marnow::test::writeFile(first + "/konsole", "#!/bin/sh\n", 0644);  // not executable
    marnow::test::writeFile(second + "/x-terminal-emulator", "#!/bin/sh\n", 0755);
    using Prefix = WorkspaceEditorOpener::TerminalPrefix;
    // The order of the list outranks the order of PATH: xterm is in the earlier folder, but
    // x-terminal-emulator from the later one is chosen.
    EXPECT_EQ(WorkspaceEditorOpener::terminalPrefix((first + ":" + second).c_str()),
              (Prefix{{second + "/x-terminal-emulator", "-e"}}));
    // bin2 is relative and skipped, although it names the folder with the preferred terminal, so
    // the xterm in bin1 is left.
    EXPECT_EQ(WorkspaceEditorOpener::terminalPrefix(("bin2:" + first).c_str()),
              (Prefix{{first + "/xterm", "-e"}}));
    // Only the folder itself is searched, and its terminals lie one level down in bin1 and bin2.
    EXPECT_EQ(WorkspaceEditorOpener::terminalPrefix(dir.path().c_str()), std::nullopt);
    EXPECT_EQ(WorkspaceEditorOpener::terminalPrefix(nullptr), std::nullopt);
}

// xdg-mime is asked as `xdg-mime query default <type>` (here a stand-in that
// records its arguments: the host may have no xdg-utils, and its answer
// depends on the desktop); the file's type is found from its name.
TEST_F(WorkspaceEditorOpenerTest, OpenAsksXdgMimeForTheScriptsType) {
    writeEntry(dataDir, "org.example.Shell", "[Desktop Entry]\nExec=" + recorder + " --shell %f\n");
    const std::string standin = dir.path() + "/xdg-mime";
    const std::string asked = dir.path() + "/asked";
    // Appends its arguments as one line per call, then answers for the shell script type only. The
    // type is the third argument, after query and default.
    marnow::test::writeFile(
        standin,
        "#!/bin/sh\necho \"$*\" >> " + asked +
            "\ncase \"$3\" in application/x-shellscript) echo org.example.Shell.desktop;; esac\n",
        0755);
    // The system's folders stay: they hold the MIME database.
    const ScopedVariable dirs("XDG_DATA_DIRS", dataDir + ":/usr/local/share:/usr/share");
    const ScopedVariable home("XDG_DATA_HOME", dir.path() + "/empty-home");
    const WorkspaceEditorOpener opener(TaskRunner::pool(), WorkspaceEditorOpener::xdgMimeQuery(standin));
    const EditorOpening opening = test::awaitFuture(
        opener.open(QUrl::fromLocalFile(QString::fromStdString(script)), "com.apple.TextEdit"));
    EXPECT_EQ(opening, (EditorOpening{"org.example.Shell", std::nullopt}));
    EXPECT_EQ(recordedArguments(), "--shell\n" + script + "\n.");
    // A single line shows that text/plain was not asked for once the first answer could be opened.
    EXPECT_EQ(SupportFixture::readFile(asked), "query default application/x-shellscript\n");
}

TEST_F(WorkspaceEditorOpenerTest, XdgMimeAnswersAreReadCarefully) {
    // Writes a script with the given body and asks it at once for the text/plain default. Each
    // gets its own file name, because failure messages begin with that name.
    const auto standin = [&](const std::string& name, const std::string& body) {
        const std::string path = dir.path() + "/" + name;
        marnow::test::writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
        return WorkspaceEditorOpener::xdgMimeQuery(path)("text/plain");
    };
    // The line end and the .desktop suffix are removed, leaving the identifier that openNow
    // expects.
    DefaultApplicationAnswer answer = standin("a", "printf 'org.gnome.TextEditor.desktop\\n'");
    EXPECT_EQ(answer.id, "org.gnome.TextEditor");
    EXPECT_EQ(answer.failure, std::nullopt);
    // Only the first line counts, a carriage return is dropped, and a name without the suffix is
    // taken as it is.
    answer = standin("b", "printf 'kate\\r\\nsecond line\\n'");
    EXPECT_EQ(answer.id, "kate");
    // Success without output means that no default is set, which is not a failure: both fields
    // stay empty.
    answer = standin("c", "exit 0");
    EXPECT_EQ(answer.id, std::nullopt);
    EXPECT_EQ(answer.failure, std::nullopt);
    // A non-zero exit status is a failure. The message joins the program's file name, its
    // arguments, the status and what it wrote to standard error, without the final line break.
    answer = standin("d", "echo 'xdg-mime: unknown desktop' >&2; exit 4");
    EXPECT_EQ(answer.id, std::nullopt);
    EXPECT_EQ(answer.failure, "d query default text/plain ended with status 4: xdg-mime: unknown desktop");
    answer = WorkspaceEditorOpener::xdgMimeQuery(dir.path() + "/no-xdg-mime")("text/plain");
    EXPECT_EQ(answer.id, std::nullopt);
    EXPECT_EQ(answer.failure, "no-xdg-mime could not be run: " + std::string(std::strerror(ENOENT)));
}

// The editor is read from settings.json as the settings window and the
// daemon read it: a value that cannot be used is left out alone.
TEST_F(WorkspaceEditorOpenerTest, TheSettingsNameTheEditor) {
    SupportFixture fixture(dir.path());
    // The provider is made once and called again after each rewrite of the file, so it has to read
    // the settings anew on every call.
    const EditorBundleIDProvider provider = editorBundleIDFromSettings(fixture.supportDir());
    EXPECT_EQ(provider(), "com.apple.TextEdit");
    const std::string settings = fixture.supportDir() + "/settings.json";
    // In the second case the other two settings are unusable, yet the editor is kept. Broken JSON,
    // a list at the top, a number and an identifier with spaces all give the default. In the last
    // case the padding alone is 1048576 bytes; a file that large is not used, although its editor
    // value is well formed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"editorBundleID":"org.gnome.TextEditor"})", "org.gnome.TextEditor"},
        {R"({"editorBundleID":"org.gnome.TextEditor","maxConcurrentRuns":5000,"niceFloor":"x"})",
         "org.gnome.TextEditor"},
        {"{", "com.apple.TextEdit"},
        {"[1]", "com.apple.TextEdit"},
        {R"({"editorBundleID":7})", "com.apple.TextEdit"},
        {R"({"editorBundleID":"not an id","niceFloor":3})", "com.apple.TextEdit"},
        {R"({"editorBundleID":"code","x":")" + std::string(1048576, 'x') + "\"}", "com.apple.TextEdit"},
    };
    for (const auto& [bytes, editor] : cases) {
        SupportFixture::writeFile(settings, bytes);
        // Only the first 80 bytes are printed, as one case is over a megabyte long.
        EXPECT_EQ(provider(), editor) << bytes.substr(0, 80);
    }
}

}  // namespace
}  // namespace marnow::ui
