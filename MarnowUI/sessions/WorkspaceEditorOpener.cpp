#include "MarnowUI/sessions/WorkspaceEditorOpener.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <variant>

#include "MarnowPlatform/fs/ReadFile.hpp"
#include "MarnowPlatform/process/DetachedStart.hpp"
#include "MarnowPlatform/settings/RunnerSettingsStore.hpp"
#include "MarnowUI/model/DesktopEntry.hpp"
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

}  // namespace

WorkspaceEditorOpener::WorkspaceEditorOpener(std::shared_ptr<TaskRunner> tasks) : tasks_(std::move(tasks)) {}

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
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t colon = dirs.find(':', start);
        const std::string folder =
            dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (absolute(folder)) {
            folders.push_back(folder + "/applications");
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return folders;
}

std::vector<std::string> WorkspaceEditorOpener::applicationFolders() {
    return applicationFolders(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"),
                              std::getenv("XDG_DATA_DIRS"));
}

std::optional<std::string> WorkspaceEditorOpener::openNow(const std::string& path, const std::string& url,
                                                          const std::string& bundleIdentifier,
                                                          const std::vector<std::string>& folders) {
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
        const std::optional<std::string> exec = entry.value("Exec");
        if (!exec) {
            return "the desktop entry " + file + " has no Exec line";
        }
        auto command = DesktopEntry::command(*exec, path, url);
        if (const auto* invalid = std::get_if<DesktopEntry::Invalid>(&command)) {
            return "the Exec line of " + file + " cannot be used: " + invalid->why;
        }
        std::optional<std::string> folderToUse;
        if (auto workingDirectory = entry.value("Path"); workingDirectory && !workingDirectory->empty()) {
            folderToUse = std::move(workingDirectory);
        }
        return startDetached(std::get<std::vector<std::string>>(command), folderToUse);
    }
    return notInstalled(id);
}

QFuture<std::optional<std::string>> WorkspaceEditorOpener::open(const QUrl& fileURL,
                                                                const std::string& bundleIdentifier) const {
    return detached(*tasks_, [path = fileURL.toLocalFile().toStdString(),
                              url = fileURL.toString(QUrl::FullyEncoded).toStdString(), id = bundleIdentifier,
                              folders = applicationFolders()] { return openNow(path, url, id, folders); });
}

EditorBundleIDProvider editorBundleIDFromSettings(std::string supportDir) {
    return [supportDir = std::move(supportDir)]() -> std::string {
        try {
            return RunnerSettingsStore(supportDir).load().editorBundleID;
        } catch (...) {
            return std::string(RunnerSettings::defaultEditorBundleID);
        }
    };
}

}  // namespace marnow::ui
