// Opening a script file in the owner's external editor, chosen in the
// settings by a bundle identifier.
//
// ExternalEditorOpener is the seam: open(fileURL, bundleIdentifier) gives
// nothing once the file was handed to the application, else a failure text.
//
// WorkspaceEditorOpener is this platform's workspace service. The bundle
// identifier names an XDG desktop entry: "<id>.desktop" in
// $XDG_DATA_HOME/applications (default ~/.local/share), then in each
// $XDG_DATA_DIRS/applications (default /usr/local/share:/usr/share); relative
// folders in those variables are ignored, as the XDG base-directory
// rules ask. The first file found decides; one marked Hidden=true
// counts as deleted. An identifier that is empty, holds "/" or begins with
// "." is never looked up. No entry: "Application <id> is not installed." (so
// the default "com.apple.TextEdit" says exactly that; reverse-DNS desktop
// ids such as org.gnome.TextEditor work as they stand). The entry's Exec
// line is split and its field codes expanded for the file (DesktopEntry.hpp),
// and the program is started detached, without a shell, in the entry's Path
// folder when it names one (DetachedStart.hpp). The folders are read from
// the environment when open() is called; the lookup and the start run on the
// opener's TaskRunner, never on the GUI thread.
//
// editorBundleIDFromSettings(supportDir) gives the provider the script
// editor asks on every open: the settings' editorBundleID, read afresh each
// time, or "com.apple.TextEdit" when settings.json is missing, unreadable or
// not valid. Callable from any thread.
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

class ExternalEditorOpener {
  public:
    virtual ~ExternalEditorOpener() = default;
    virtual QFuture<std::optional<std::string>> open(const QUrl& fileURL,
                                                     const std::string& bundleIdentifier) const = 0;
};

class WorkspaceEditorOpener final : public ExternalEditorOpener {
  public:
    explicit WorkspaceEditorOpener(std::shared_ptr<TaskRunner> tasks = TaskRunner::pool());

    QFuture<std::optional<std::string>> open(const QUrl& fileURL,
                                             const std::string& bundleIdentifier) const override;

    // The folders searched, in order, for the given variables (nullptr:
    // unset).
    static std::vector<std::string> applicationFolders(const char* dataHome, const char* home,
                                                       const char* dataDirs);
    // The folders of this process's environment now.
    static std::vector<std::string> applicationFolders();
    // The lookup and the start, blocking.
    static std::optional<std::string> openNow(const std::string& path, const std::string& url,
                                              const std::string& bundleIdentifier,
                                              const std::vector<std::string>& folders);

  private:
    std::shared_ptr<TaskRunner> tasks_;
};

using EditorBundleIDProvider = std::function<std::string()>;

EditorBundleIDProvider editorBundleIDFromSettings(std::string supportDir);

}  // namespace marnow::ui
