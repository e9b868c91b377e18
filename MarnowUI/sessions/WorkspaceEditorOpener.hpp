// Opening a script file in the owner's external editor, chosen in the
// settings by a bundle identifier.
//
// ExternalEditorOpener is the seam: open(fileURL, bundleIdentifier) gives
// the application that was asked (an EditorOpening) and no failure once the
// file was handed to it, else a failure text.
//
// WorkspaceEditorOpener is this platform's workspace service. The macOS
// default "com.apple.TextEdit" and an empty identifier mean the desktop's
// default application for the file's type: the file's MIME type (by name and
// content, QMimeDatabase), the desktop entry id that `xdg-mime query default
// <type>` gives for it, then for text/plain; the first of these whose entry
// is found opens the file. When neither has one: "No text editor is set up
// for <type>; set one in Settings → Editor", with why xdg-mime could not
// answer in brackets before the ";" when it could not (not installed, say).
// Any other identifier names an XDG desktop entry: "<id>.desktop" in
// $XDG_DATA_HOME/applications (default ~/.local/share), then in each
// $XDG_DATA_DIRS/applications (default /usr/local/share:/usr/share); relative
// folders in those variables are ignored, as the XDG base-directory
// rules ask. The first file found decides; one marked Hidden=true
// counts as deleted. An identifier that is empty, holds "/" or begins with
// "." is never looked up. No entry: "Application <id> is not installed."
// (reverse-DNS desktop ids such as org.gnome.TextEditor work as they stand).
// The entry's Exec
// line is split and its field codes expanded for the file (DesktopEntry.hpp),
// and the program is started detached, without a shell, in the entry's Path
// folder when it names one (DetachedStart.hpp). An entry with Terminal=true
// (vim, nano) runs inside a terminal emulator, the first of terminalPrefix()'s
// list found on PATH; without one it is not started: "<id> runs in a
// terminal, and no terminal emulator was found (x-terminal-emulator, xterm);
// set a graphical editor in Settings → Editor". On the default-application
// road such an entry leaves the next type to try, and that text is the
// answer when no type opens the file. The folders are read from
// the environment when open() is called; the lookup and the start run on the
// opener's TaskRunner, never on the GUI thread.
//
// editorBundleIDFromSettings(supportDir) gives the provider the script
// editor asks on every open: the settings' editorBundleID, read afresh each
// time as the settings window and the daemon read settings.json
// (SettingsFile.hpp: at most 1 MiB, and a value that cannot be used, this
// one or another, is left out alone), or "com.apple.TextEdit" when the file
// is missing, unusable as a whole or its editor cannot be used. It reads a
// file: call it off the GUI thread (the script editor asks it on its task
// runner). Callable from any thread.
#pragma once

#include <QFuture>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowUI/sessions/Detached.hpp"

namespace marnow::ui {

// What an open did: the application it asked (the identifier given, the
// default application's desktop id, or "the default editor" when there was
// none), why the file did not reach it, and the name the owner knows the
// application by (its entry's Name; empty when no entry with a name was
// found).
struct EditorOpening {
    std::string application;
    std::optional<std::string> failure;
    std::string name = {};

    // The name, or the application when there is none.
    const std::string& shownName() const noexcept { return name.empty() ? application : name; }

    friend bool operator==(const EditorOpening&, const EditorOpening&) = default;
};

class ExternalEditorOpener {
  public:
    virtual ~ExternalEditorOpener() = default;
    virtual QFuture<EditorOpening> open(const QUrl& fileURL, const std::string& bundleIdentifier) const = 0;
};

// The desktop's default application for a MIME type: its desktop entry id
// (without ".desktop"), nothing when the desktop names none, or why it could
// not be asked.
struct DefaultApplicationAnswer {
    std::optional<std::string> id;
    std::optional<std::string> failure;
};
using DefaultApplicationQuery = std::function<DefaultApplicationAnswer(const std::string& mimeType)>;

class WorkspaceEditorOpener final : public ExternalEditorOpener {
  public:
    static constexpr const char* xdgMimePath = "/usr/bin/xdg-mime";
    static constexpr double xdgMimeTimeoutSeconds = 10;

    // The default application is asked of xdg-mime (xdgMimeQuery()) unless
    // another query is given.
    explicit WorkspaceEditorOpener(std::shared_ptr<TaskRunner> tasks = TaskRunner::pool(),
                                   DefaultApplicationQuery defaultApplication = nullptr);

    QFuture<EditorOpening> open(const QUrl& fileURL, const std::string& bundleIdentifier) const override;

    // Whether the identifier means the desktop's default application.
    static bool meansDefaultApplication(const std::string& bundleIdentifier);
    // `program` query default <type> (xdg-mime), run with this process's
    // environment for at most xdgMimeTimeoutSeconds: the first line it
    // prints, without ".desktop"; nothing when it prints none; a failure
    // when it cannot be run or ends with another status than 0.
    static DefaultApplicationQuery xdgMimeQuery(std::string program = xdgMimePath);
    // The MIME type of a file by its name and content ("text/plain" when
    // nothing more is known).
    static std::string mimeTypeOf(const std::string& path);

    // The folders searched, in order, for the given variables (nullptr:
    // unset).
    static std::vector<std::string> applicationFolders(const char* dataHome, const char* home,
                                                       const char* dataDirs);
    // The folders of this process's environment now.
    static std::vector<std::string> applicationFolders();
    // The command line that runs a program in a terminal emulator, before
    // the program's own: the first found in the folders of `path` (a PATH
    // value; relative folders ignored) of x-terminal-emulator -e (Debian's
    // choice of the system's terminal), xdg-terminal-exec, gnome-terminal --,
    // konsole -e, xfce4-terminal -x and xterm -e; nothing when none is there.
    using TerminalPrefix = std::optional<std::vector<std::string>>;
    static TerminalPrefix terminalPrefix(const char* path);
    // The lookup of one desktop entry and the start, blocking; the entry's
    // Name goes to `name` when it is given and the entry has one.
    static std::optional<std::string> openNow(const std::string& path, const std::string& url,
                                              const std::string& bundleIdentifier,
                                              const std::vector<std::string>& folders,
                                              const TerminalPrefix& terminal = std::nullopt,
                                              std::string* name = nullptr);
    // What open() does on its task, blocking: the default application for
    // `mimeType` when the identifier means it, else openNow.
    static EditorOpening openWith(const std::string& path, const std::string& url,
                                  const std::string& bundleIdentifier,
                                  const std::vector<std::string>& folders, const std::string& mimeType,
                                  const DefaultApplicationQuery& defaultApplication,
                                  const TerminalPrefix& terminal = std::nullopt);

  private:
    std::shared_ptr<TaskRunner> tasks_;
    DefaultApplicationQuery defaultApplication_;
};

using EditorBundleIDProvider = std::function<std::string()>;

EditorBundleIDProvider editorBundleIDFromSettings(std::string supportDir);

}  // namespace marnow::ui
