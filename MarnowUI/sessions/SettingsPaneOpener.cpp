#include "MarnowUI/sessions/SettingsPaneOpener.hpp"

#include <sys/stat.h>

#include "MarnowPlatform/helper/SMAppServiceAgent.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowUI/sessions/MainThread.hpp"

namespace marnow::ui {

std::string_view SettingsPaneOpener::paneName(Pane pane) noexcept {
    return pane == Pane::loginItems ? "loginItems" : "fullDiskAccess";
}

std::string SettingsPaneOpener::noticeText(Pane pane, bool systemdRuns) {
    if (pane == Pane::fullDiskAccess) {
        return "This system has no Full Disk Access setting: jobs can read what your user account can read.";
    }
    if (!systemdRuns) {
        return "This system has no service manager that Marnow can use; start marnowd at login yourself (see "
               "the README).";
    }
    const std::string unit = SMAppServiceAgent::unitName();
    return "On this system the background scheduler is the systemd user service " + unit +
           ". Turn it on with: systemctl --user enable --now " + unit;
}

bool SettingsPaneOpener::systemdRuns(const std::string& runtimeDirectory) {
    struct stat st {};
    return ::stat(runtimeDirectory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void SettingsPaneOpener::open(Pane pane) {
    requireMainThread("SettingsPaneOpener::open");
    static const TesselLog log = makeModuleLogger("app");
    log.notice("settings.pane.open", {{"pane", std::string(paneName(pane))}});
    Q_EMIT opened(pane);
}

}  // namespace marnow::ui
