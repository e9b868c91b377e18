#include "MarnowUI/sessions/WorkspaceEditorOpener.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMimeDatabase>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string_view>
#include <variant>

#include "MarnowPlatform/fs/ReadFile.hpp"
#include "MarnowPlatform/process/BoundedRun.hpp"
#include "MarnowPlatform/process/DetachedStart.hpp"
#include "MarnowUI/model/DesktopEntry.hpp"
#include "MarnowUI/model/SettingsFile.hpp"
#include "core/settings/RunnerSettings.hpp"

namespace marnow::ui {
namespace {

// A desktop entry file is small; a larger file is not one.
constexpr std::size_t kMaxEntryBytes = 1 << 20;

// The bytes of a regular file (never a FIFO or device that would block or
// act when opened for reading), or nothing.
std::optional<std::string> readEntry(const std::string& path) {
    FileRead file = readRegularFile(path, kMaxEntryBytes);
    if (!file) {
        return std::nullopt;
    }
    return std::move(file.bytes);
}

std::string notInstalled(const std::string& id) {
    return "Application " + id + " is not installed.";
}

std::string noTerminal(const std::string& id) {
    return id +
           " runs in a terminal, and no terminal emulator was found (x-terminal-emulator, xterm); set a "
           "graphical editor in Settings \u2192 Editor";
}

constexpr std::string_view kTextPlain = "text/plain";
constexpr std::string_view kDesktopSuffix = ".desktop";

// A variable of this process's environment, or nothing when it is unset.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// This process's environment as a map.
std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string_view::npos && equals > 0) {
            environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
    return environment;
}

// The absolute folders of a colon-separated list (PATH, XDG_DATA_DIRS), in
// order; relative and empty ones are ignored.
std::vector<std::string> absoluteFolders(const std::string& list) {
    std::vector<std::string> folders;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t colon = list.find(':', start);
        std::string folder =
            list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!folder.empty() && folder.front() == '/') {
            folders.push_back(std::move(folder));
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return folders;
}

std::string firstLine(std::string_view text) {
    const std::size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
    }
    return line;
}

}  // namespace

WorkspaceEditorOpener::WorkspaceEditorOpener(std::shared_ptr<TaskRunner> tasks,
                                             DefaultApplicationQuery defaultApplication)
    : tasks_(std::move(tasks)),
      defaultApplication_(defaultApplication ? std::move(defaultApplication) : xdgMimeQuery()) {}

bool WorkspaceEditorOpener::meansDefaultApplication(const std::string& bundleIdentifier) {
    return bundleIdentifier.empty() || bundleIdentifier == RunnerSettings::defaultEditorBundleID;
}

DefaultApplicationQuery WorkspaceEditorOpener::xdgMimeQuery(std::string program) {
    return [program = std::move(program)](const std::string& mimeType) -> DefaultApplicationAnswer {
        const std::string name = program.substr(program.rfind('/') + 1);
        const BoundedRun run = runBounded(program, {"query", "default", mimeType}, processEnvironment(), "/",
                                          xdgMimeTimeoutSeconds, monotonicNow, true);
        if (run.launchError) {
            return {std::nullopt, name + " could not be run: " + *run.launchError};
        }
        if (run.timedOut) {
            return {std::nullopt, name + " did not answer within " +
                                      std::to_string(static_cast<int>(xdgMimeTimeoutSeconds)) + " s"};
        }
        if (run.status != 0) {
            const std::string why = firstLine(run.errorOutput);
            return {std::nullopt, name + " query default " + mimeType + " ended with status " +
                                      std::to_string(run.status) + (why.empty() ? "" : ": " + why)};
        }
        std::string id = firstLine(run.output);
        if (id.size() > kDesktopSuffix.size() &&
            id.compare(id.size() - kDesktopSuffix.size(), kDesktopSuffix.size(), kDesktopSuffix) == 0) {
            id.resize(id.size() - kDesktopSuffix.size());
        }
        if (id.empty()) {
            return {};
        }
        return {std::move(id), std::nullopt};
    };
}

std::string WorkspaceEditorOpener::mimeTypeOf(const std::string& path) {
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(path));
    const std::string name = type.isValid() ? type.name().toStdString() : std::string();
    // The database's answer for a file it knows nothing of.
    return name.empty() || name == "application/octet-stream" ? std::string(kTextPlain) : name;
}

std::vector<std::string> WorkspaceEditorOpener::applicationFolders(const char* dataHome, const char* home,
                                                                   const char* dataDirs) {
    std::vector<std::string> folders;
    const auto absolute = [](const std::string& folder) { return !folder.empty() && folder.front() == '/'; };
    if (dataHome != nullptr && absolute(dataHome)) {
        folders.push_back(std::string(dataHome) + "/applications");
    } else if ((dataHome == nullptr || *dataHome == '\0') && home != nullptr && absolute(home)) {
        folders.push_back(std::string(home) + "/.local/share/applications");
    }
    const std::string dirs = dataDirs != nullptr && *dataDirs != '\0'
                                 ? std::string(dataDirs)
                                 : std::string("/usr/local/share:/usr/share");
    for (const std::string& folder : absoluteFolders(dirs)) {
        folders.push_back(folder + "/applications");
    }
    return folders;
}

std::vector<std::string> WorkspaceEditorOpener::applicationFolders() {
    return applicationFolders(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"),
                              std::getenv("XDG_DATA_DIRS"));
}

WorkspaceEditorOpener::TerminalPrefix WorkspaceEditorOpener::terminalPrefix(const char* path) {
    struct Terminal {
        const char* program;
        const char* execute;  // the option before the command, or nullptr
    };
    static constexpr Terminal kTerminals[] = {
        {"x-terminal-emulator", "-e"}, {"xdg-terminal-exec", nullptr},
        {"gnome-terminal", "--"},      {"konsole", "-e"},
        {"xfce4-terminal", "-x"},      {"xterm", "-e"},
    };
    const std::vector<std::string> folders = absoluteFolders(path != nullptr ? path : "");
    for (const Terminal& terminal : kTerminals) {
        for (const std::string& folder : folders) {
            const std::string program = folder + "/" + terminal.program;
            struct stat st {};
            if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(program.c_str(), X_OK) == 0) {
                std::vector<std::string> prefix{program};
                if (terminal.execute != nullptr) {
                    prefix.emplace_back(terminal.execute);
                }
                return prefix;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> WorkspaceEditorOpener::openNow(const std::string& path, const std::string& url,
                                                          const std::string& bundleIdentifier,
                                                          const std::vector<std::string>& folders,
                                                          const TerminalPrefix& terminal, std::string* name) {
    const std::string& id = bundleIdentifier;
    if (id.empty() || id.find('/') != std::string::npos || id.front() == '.' ||
        id.find('\0') != std::string::npos) {
        return notInstalled(id);
    }
    for (const std::string& folder : folders) {
        const std::string file = folder + "/" + id + ".desktop";
        const std::optional<std::string> text = readEntry(file);
        if (!text) {
            continue;
        }
        const DesktopEntry entry = DesktopEntry::parse(*text);
        if (entry.hidden()) {
            return notInstalled(id);
        }
        if (auto shown = entry.value("Name"); name != nullptr && shown && !shown->empty()) {
            *name = std::move(*shown);
        }
        const std::optional<std::string> exec = entry.value("Exec");
        if (!exec) {
            return "the desktop entry " + file + " has no Exec line";
        }
        auto command = DesktopEntry::command(*exec, path, url);
        if (const auto* invalid = std::get_if<DesktopEntry::Invalid>(&command)) {
            return "the Exec line of " + file + " cannot be used: " + invalid->why;
        }
        auto arguments = std::get<std::vector<std::string>>(std::move(command));
        // A terminal program started without a terminal would read from
        // nothing and draw into the app's own output.
        if (entry.value("Terminal") == "true") {
            if (!terminal) {
                return noTerminal(id);
            }
            arguments.insert(arguments.begin(), terminal->begin(), terminal->end());
        }
        std::optional<std::string> folderToUse;
        if (auto workingDirectory = entry.value("Path"); workingDirectory && !workingDirectory->empty()) {
            folderToUse = std::move(workingDirectory);
        }
        return startDetached(arguments, folderToUse);
    }
    return notInstalled(id);
}

EditorOpening WorkspaceEditorOpener::openWith(const std::string& path, const std::string& url,
                                              const std::string& bundleIdentifier,
                                              const std::vector<std::string>& folders,
                                              const std::string& mimeType,
                                              const DefaultApplicationQuery& defaultApplication,
                                              const TerminalPrefix& terminal) {
    if (!meansDefaultApplication(bundleIdentifier)) {
        std::string name;
        std::optional<std::string> failure = openNow(path, url, bundleIdentifier, folders, terminal, &name);
        return {bundleIdentifier, std::move(failure), std::move(name)};
    }
    std::vector<std::string> types{mimeType};
    if (mimeType != kTextPlain) {
        types.emplace_back(kTextPlain);
    }
    std::optional<std::string> unanswered;
    std::optional<EditorOpening> terminalOnly;
    for (const std::string& type : types) {
        const DefaultApplicationAnswer answer =
            defaultApplication ? defaultApplication(type) : DefaultApplicationAnswer{};
        if (answer.failure && !unanswered) {
            unanswered = answer.failure;
        }
        if (!answer.id) {
            continue;
        }
        // An entry that is gone (or hidden) leaves the next type to try.
        std::string name;
        std::optional<std::string> failure = openNow(path, url, *answer.id, folders, terminal, &name);
        if (failure && *failure == notInstalled(*answer.id)) {
            continue;
        }
        if (failure && *failure == noTerminal(*answer.id)) {
            if (!terminalOnly) {
                terminalOnly = EditorOpening{*answer.id, std::move(failure), std::move(name)};
            }
            continue;
        }
        return {*answer.id, std::move(failure), std::move(name)};
    }
    if (terminalOnly) {
        return *terminalOnly;
    }
    return {"the default editor", "No text editor is set up for " + mimeType +
                                      (unanswered ? " (" + *unanswered + ")" : "") +
                                      "; set one in Settings \u2192 Editor"};
}

QFuture<EditorOpening> WorkspaceEditorOpener::open(const QUrl& fileURL,
                                                   const std::string& bundleIdentifier) const {
    return detached(*tasks_, [path = fileURL.toLocalFile().toStdString(),
                              url = fileURL.toString(QUrl::FullyEncoded).toStdString(), id = bundleIdentifier,
                              folders = applicationFolders(), query = defaultApplication_,
                              searchPath = environmentValue("PATH")] {
        const std::string type = meansDefaultApplication(id) ? mimeTypeOf(path) : std::string(kTextPlain);
        // The terminal is looked for here, off the GUI thread, like the entry.
        return openWith(path, url, id, folders, type, query,
                        terminalPrefix(searchPath ? searchPath->c_str() : nullptr));
    });
}

EditorBundleIDProvider editorBundleIDFromSettings(std::string supportDir) {
    return [supportDir = std::move(supportDir)]() -> std::string {
        try {
            return SettingsFile::load(SettingsFile(supportDir).read()).settings.editorBundleID;
        } catch (...) {
            return std::string(RunnerSettings::defaultEditorBundleID);
        }
    };
}

}  // namespace marnow::ui
