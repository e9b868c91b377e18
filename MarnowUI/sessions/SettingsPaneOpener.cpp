#include "MarnowUI/sessions/SettingsPaneOpener.hpp"

#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowUI/sessions/MainThread.hpp"

namespace marnow::ui {

std::string_view SettingsPaneOpener::paneName(Pane pane) noexcept {
    return pane == Pane::loginItems ? "loginItems" : "fullDiskAccess";
}

void SettingsPaneOpener::open(Pane pane) {
    requireMainThread("SettingsPaneOpener::open");
    static const TesselLog log = makeModuleLogger("app");
    log.notice("settings.pane.open", {{"pane", std::string(paneName(pane))}});
    Q_EMIT opened(pane);
}

}  // namespace marnow::ui
