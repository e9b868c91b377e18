// SettingsPaneOpener: what stands in for opening a pane of the macOS
// settings (Login Items, Full Disk Access), which Linux does not have. open() logs
// "settings.pane.open pane=loginItems" (or pane=helperService,
// pane=fullDiskAccess) and emits opened(); the app answers with
// noticeText(pane): what to do on this system instead. Login Items means the
// scheduler's user service; helperService the privileged helper's system
// service, which only an administrator turns on. Both depend on whether
// systemd is the service manager (systemdRuns(): /run/systemd/system is a
// folder), as the registrations do.
//
// GUI thread only.
#pragma once

#include <QObject>
#include <string>
#include <string_view>

namespace marnow::ui {

class SettingsPaneOpener : public QObject {
    Q_OBJECT
  public:
    enum class Pane { loginItems, helperService, fullDiskAccess };
    Q_ENUM(Pane)

    using QObject::QObject;

    Q_INVOKABLE void open(marnow::ui::SettingsPaneOpener::Pane pane);

    static std::string_view paneName(Pane pane) noexcept;
    // The notice the app shows when the pane is asked for.
    static std::string noticeText(Pane pane, bool systemdRuns);
    static bool systemdRuns(const std::string& runtimeDirectory = "/run/systemd/system");

  Q_SIGNALS:
    void opened(marnow::ui::SettingsPaneOpener::Pane pane);
};

}  // namespace marnow::ui
