// ApprovalState: the main window's view of the daemon's agent registration.
// While the service manager keeps the registration waiting for the owner's
// approval, no scheduled job runs, and the window shows a red banner with a
// button that opens Login Items.
//
// The status is read when the state is made, and again by every refresh()
// (the app calls it whenever it becomes active). The read asks the service
// manager, which may take seconds (systemctl waits for a user manager that
// does not answer), so it runs on the state's TaskRunner and its answer is
// published on the GUI thread: assigned and notified every time, even when
// nothing changed. Until the first answer the status is unknown (no
// banner). One read is out at a time: a refresh asked while it runs waits
// for its answer, so a service manager that does not answer holds one
// thread of the pool however often the app becomes active. The button calls
// the `openSettings` action given; it does not refresh.
//
// RegistrationStatusSource is where the status comes from (the app's agent
// registration, or a fake in tests); it cannot fail: a status this program
// does not know arrives as unknown, which shows no banner. It is read on a
// thread of the TaskRunner, so it must be safe to call from any thread.
//
// GUI thread only.
#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "MarnowUI/sessions/Detached.hpp"

namespace marnow::ui {

enum class RegistrationStatus { enabled, notRegistered, requiresApproval, notFound, unknown };

// The case name: "enabled", "notRegistered" …
std::string_view statusName(RegistrationStatus status) noexcept;

class RegistrationStatusSource {
  public:
    virtual ~RegistrationStatusSource() = default;
    virtual RegistrationStatus currentStatus() const = 0;
};

class ApprovalState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ statusText NOTIFY statusChanged)
    Q_PROPERTY(bool needsApproval READ needsApproval NOTIFY statusChanged)
    Q_PROPERTY(QString bannerText READ bannerText CONSTANT)

  public:
    // Starts the first read. `tasks`: where reads run (the app's pool when
    // absent).
    ApprovalState(std::unique_ptr<RegistrationStatusSource> source, std::function<void()> openSettings,
                  QObject* parent = nullptr, std::shared_ptr<TaskRunner> tasks = nullptr);
    ~ApprovalState() override;

    RegistrationStatus status() const;
    bool needsApproval() const;
    QString statusText() const;
    QString bannerText() const;

    // Reads the status again; the future finishes once this read has
    // published (changed or not) or a newer one was started.
    QFuture<void> refresh();
    Q_INVOKABLE void requestRefresh();
    // The banner's button.
    Q_INVOKABLE void openSettings();

  Q_SIGNALS:
    void statusChanged();

  private:
    std::shared_ptr<RegistrationStatusSource> source_;
    std::function<void()> openSettings_;
    std::shared_ptr<TaskRunner> tasks_;
    RegistrationStatus status_ = RegistrationStatus::unknown;
    std::int64_t generation_ = 0;
    std::optional<QFuture<RegistrationStatus>> reading_;
};

}  // namespace marnow::ui
