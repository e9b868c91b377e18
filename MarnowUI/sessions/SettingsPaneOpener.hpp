// SettingsPaneOpener: what stands in for opening a System Settings pane
// (Login Items, Full Disk Access), which Linux does not have. open() logs
// "settings.pane.open pane=loginItems" (or pane=fullDiskAccess) and emits
// opened(); the app answers with a notice saying what to do on this system.
//
// GUI thread only.
#pragma once

#include <QObject>
#include <string_view>

namespace marnow::ui {

class SettingsPaneOpener : public QObject {
    Q_OBJECT
  public:
    enum class Pane { loginItems, fullDiskAccess };
    Q_ENUM(Pane)

    using QObject::QObject;

    Q_INVOKABLE void open(marnow::ui::SettingsPaneOpener::Pane pane);

    static std::string_view paneName(Pane pane) noexcept;

  Q_SIGNALS:
    void opened(marnow::ui::SettingsPaneOpener::Pane pane);
};

}  // namespace marnow::ui
