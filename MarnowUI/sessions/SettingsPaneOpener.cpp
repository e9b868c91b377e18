#include "MarnowUI/sessions/SettingsPaneOpener.hpp"

#include <sys/stat.h>

#include "MarnowPlatform/helper/SMAppServiceAgent.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowUI/sessions/MainThread.hpp"
#include "core/Product.hpp"

namespace marnow::ui {

std::string_view SettingsPaneOpener::paneName(Pane pane) noexcept {
    switch (pane) {
        case Pane::loginItems:
            return "loginItems";
        case Pane::helperService:
            return "helperService";
        case Pane::fullDiskAccess:
            break;
    }
    return "fullDiskAccess";
}

std::string SettingsPaneOpener::noticeText(Pane pane, bool systemdRuns) {
    if (pane == Pane::fullDiskAccess) {
        return "This system has no setting that lets programs into protected folders: jobs can read what "
               "your user account can read.";
    }
    if (pane == Pane::helperService) {
        if (!systemdRuns) {
            return "This system has no service manager that starts the privileged helper: an administrator "
                   "registers it with 'sudo marnowctl helper register' and starts marnow-helper as root (see "
                   "the "
                   "README's Root jobs section).";
        }
        const std::string unit = std::string(Product::helperLabel) + ".service";
        return "On this system the privileged helper is the systemd system service " + unit +
               ". An administrator turns it on with: sudo systemctl enable --now " + unit;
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
