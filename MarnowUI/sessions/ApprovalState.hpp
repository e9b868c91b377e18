// ApprovalState: the main window's view of the daemon's agent registration.
// While the service manager keeps the registration waiting for the owner's
// approval, no scheduled job runs, and the window shows a red banner with a
// button that opens Login Items.
//
// The status is read once, synchronously, when the state is made, and again
// by every refresh() (the app calls it whenever it becomes active), which
// always assigns and notifies, even when nothing changed. The button calls
// the `openSettings` action given; it does not refresh.
//
// RegistrationStatusSource is where the status comes from (the app's agent
// registration, or a fake in tests); it cannot fail: a status this program
// does not know arrives as unknown, which shows no banner.
//
// GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string_view>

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
    ApprovalState(std::unique_ptr<RegistrationStatusSource> source, std::function<void()> openSettings,
                  QObject* parent = nullptr);
    ~ApprovalState() override;

    RegistrationStatus status() const;
    bool needsApproval() const;
    QString statusText() const;
    QString bannerText() const;

    // Reads the status again and notifies, changed or not.
    Q_INVOKABLE void refresh();
    // The banner's button.
    Q_INVOKABLE void openSettings();

  Q_SIGNALS:
    void statusChanged();

  private:
    std::unique_ptr<RegistrationStatusSource> source_;
    std::function<void()> openSettings_;
    RegistrationStatus status_;
};

}  // namespace marnow::ui
