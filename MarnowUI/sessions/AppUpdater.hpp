// AppUpdater: the "Check for Updates…" command's session. It exists with a
// backend only when the bundle names an update feed and key
// (SoftwareUpdate::fromBundle); without one canCheckForUpdates stays false
// for the life of the process and checkForUpdates() does nothing. The
// bundle's Info.plist is read off the GUI thread (forBundle): until it is
// in, there is no backend and nothing can be checked.
//
// checkForUpdates(): when a check may start, canCheckForUpdates turns false,
// SoftwareUpdate::check runs on a detached task, and its line becomes
// `outcome` (also emitted as finished(line), which the app shows in a
// dialog); then canCheckForUpdates is true again. There are no automatic
// checks and nothing is installed.
//
// GUI thread only.
#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "MarnowUI/model/SoftwareUpdate.hpp"
#include "MarnowUI/sessions/Detached.hpp"

namespace marnow::ui {

class AppUpdater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(QString outcome READ outcome NOTIFY finished)

  public:
    AppUpdater(std::optional<UpdateSettings> settings, std::shared_ptr<TaskRunner> tasks = nullptr,
               QObject* parent = nullptr);
    // The updater of the bundle at `bundle` (the app's enclosing bundle),
    // whose Info.plist is read on `reads` (the app's file pool when absent);
    // an empty path gives none.
    static std::unique_ptr<AppUpdater> forBundle(const std::string& bundle, QObject* parent = nullptr,
                                                 std::shared_ptr<TaskRunner> reads = nullptr);
    // Finishes once the bundle has been read (at once without one).
    QFuture<void> whenRead() const { return read_; }
    ~AppUpdater() override;

    bool hasBackend() const;
    bool canCheckForUpdates() const;
    QString outcome() const;

    // The check's line when it ran; nothing when no check could start.
    QFuture<std::optional<std::string>> check();
    Q_INVOKABLE void checkForUpdates();

  Q_SIGNALS:
    void canCheckForUpdatesChanged();
    void finished(const QString& line);

  private:
    void setCanCheck(bool can);

    std::optional<UpdateSettings> settings_;
    std::shared_ptr<TaskRunner> tasks_;
    QFuture<void> read_;
    bool canCheck_ = false;
    QString outcome_;
};

}  // namespace marnow::ui
