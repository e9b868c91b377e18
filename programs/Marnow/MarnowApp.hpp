// MarnowApp: the desktop app's root object. It is the one place that knows
// the real platform: it fixes the support folder (the user's home +
// "/Library/Application Support/com.tandry.quillon") and the daemon's
// control socket (run/control.sock in it), makes every long-lived session
// the first time a window's content asks for it, injects the platform
// operations each one needs, and shows the windows (Main.qml: the job list
// with the onboarding sheet and the menu; SettingsWindow.qml).
//
// Sessions and when they are made (each factory runs at most once; the
// sessions live as long as the app):
//   model, sheets, approval, onboarding   when the main window's content is
//                                         built
//   ownerApprovals                        with the app: where the job list and
//                                         its editors ask the owner to
//                                         approve a job file (the approval
//                                         sheet of the main window)
//   updater                               when the menu is built (with the
//                                         main window)
//   settings, rootHelper                  when the settings window's content
//                                         is first built; a settings window
//                                         opened again shows the same ones
// Nothing is written on disk by making them or by showing the windows: the
// support folder appears when the ledger set-up or another writer first
// needs it.
//
// The main bundle is the app bundle that holds this program
// (RootHelperRegistration::enclosingBundle of /proc/self/exe): its
// Contents/Resources/job-notes.json gives the bundled job notes, which the
// user's job-notes.json in the support folder overrides label by label (a
// missing or undecodable file adds nothing); its Info.plist gives the
// updater. Outside a bundle there are no bundled notes and no updater.
//
// becameActive() is the app's answer to being brought to the front: the
// approval state re-reads the agent's status, then onboarding refreshes its
// checks in a new task on the GUI thread. Both ask the service manager
// (systemctl) on the work pool and publish its answer when it comes, so a
// user manager that does not answer never holds up the window.
//
// The system-settings panes that the sessions ask for (Login Items, Full
// Disk Access) do not exist here: the SettingsPaneOpener logs the request
// and the app shows its notice (`notice`) until the owner dismisses it.
//
// GUI thread only.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MarnowUI/model/AgentRegistration.hpp"
#include "MarnowUI/sessions/AppUpdater.hpp"
#include "MarnowUI/sessions/ApprovalState.hpp"
#include "MarnowUI/sessions/CredentialsPrompt.hpp"
#include "MarnowUI/sessions/JobControlClient.hpp"
#include "MarnowUI/sessions/JobListModel.hpp"
#include "MarnowUI/sessions/JobListSheets.hpp"
#include "MarnowUI/sessions/OnboardingSession.hpp"
#include "MarnowUI/sessions/OwnerApprovals.hpp"
#include "MarnowUI/sessions/RootHelperSession.hpp"
#include "MarnowUI/sessions/SettingsPaneOpener.hpp"
#include "MarnowUI/sessions/SettingsSession.hpp"
#include "core/notes/JobNotes.hpp"

class QQmlEngine;
class QQuickWindow;

namespace marnow::ui {

// What the app takes from the machine it runs on.
struct MarnowAppEnvironment {
    // The user's home ($HOME when absolute, else the password database's).
    std::string home;
    // The main bundle; none when the program runs outside one.
    std::optional<std::string> bundle;
    // The agent registration shared by the approval state and onboarding;
    // none: the production one of the bundle, its Login Items answered by
    // the app's pane notice.
    std::shared_ptr<AgentRegistration> registration;
    // Whether systemd is the service manager (the Login Items notice).
    bool systemdRuns = false;

    // The running program's: the user's home, its enclosing bundle, the
    // production registration (made by the app).
    static MarnowAppEnvironment production();
    static std::string userHome();
};

class MarnowApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the program entry")
    Q_PROPERTY(QString displayName READ displayName CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(marnow::ui::JobListModel* model READ model CONSTANT)
    Q_PROPERTY(marnow::ui::JobListSheets* sheets READ sheets CONSTANT)
    Q_PROPERTY(marnow::ui::ApprovalState* approval READ approval CONSTANT)
    Q_PROPERTY(marnow::ui::OnboardingSession* onboarding READ onboarding CONSTANT)
    Q_PROPERTY(marnow::ui::AppUpdater* updater READ updater CONSTANT)
    Q_PROPERTY(marnow::ui::SettingsSession* settings READ settings CONSTANT)
    Q_PROPERTY(marnow::ui::RootHelperSession* rootHelper READ rootHelper CONSTANT)
    Q_PROPERTY(marnow::ui::CredentialsPrompt* credentials READ credentials CONSTANT)
    Q_PROPERTY(marnow::ui::OwnerApprovals* ownerApprovals READ ownerApprovals CONSTANT)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    // Whether the notice shows in the settings window (in front when it was
    // asked for) rather than the main window.
    Q_PROPERTY(bool noticeInSettings READ noticeInSettings NOTIFY noticeChanged)

  public:
    static constexpr double fullDiskAccessUnknownGrace = 120;
    static constexpr double helperTimeoutSeconds = 5.0;

    // Each makes a new session; the app calls each at most once.
    struct Factories {
        std::function<std::unique_ptr<JobListModel>()> makeModel;
        std::function<std::unique_ptr<ApprovalState>()> makeApproval;
        std::function<std::unique_ptr<SettingsSession>()> makeSettings;
        std::function<std::unique_ptr<RootHelperSession>()> makeRootHelper;
        std::function<std::unique_ptr<OnboardingSession>()> makeOnboarding;
        std::function<std::unique_ptr<AppUpdater>()> makeUpdater;
    };

    // Makes no session and touches no file.
    explicit MarnowApp(MarnowAppEnvironment environment, QObject* parent = nullptr);
    ~MarnowApp() override;

    static std::string supportDirFor(const std::string& home);
    const std::string& supportDir() const { return supportDir_; }
    const std::string& controlSocket() const { return controlSocket_; }
    const MarnowAppEnvironment& environment() const { return environment_; }

    // The factories in use (the production ones unless replaced before the
    // first session is made).
    Factories& factories() { return factories_; }

    // ---- operations handed to the sessions ----
    // The bundle's notes overridden by the user's; read when the job list
    // is made.
    JobNotes loadJobNotes() const;
    static JobNotes loadJobNotes(const std::optional<std::string>& bundle, const std::string& supportDir);
    // What onboarding shows of a registration: the outcomes of
    // unregistering (which a registration never gives) read as a failure.
    static RegistrationOutcome onboardingRegistration(const RegistrationOutcome& outcome);

    // ---- the sessions, made on first use ----
    JobListModel* model();
    JobListSheets* sheets();
    ApprovalState* approval();
    OnboardingSession* onboarding();
    AppUpdater* updater();
    SettingsSession* settings();
    RootHelperSession* rootHelper();
    CredentialsPrompt* credentials() { return credentials_; }
    OwnerApprovals* ownerApprovals() { return ownerApprovals_; }
    SettingsPaneOpener* paneOpener() { return opener_; }

    QString displayName() const;
    QString version() const;
    QString notice() const { return notice_; }
    bool noticeInSettings() const { return noticeInSettings_; }

    // ---- windows ----
    // Loads Main.qml into `engine` and shows the main window, activated
    // (in front with the keyboard), then asks onboarding whether to present
    // itself; false (with the reason on standard error) when the window
    // cannot be made.
    bool start(QQmlEngine& engine);
    QQuickWindow* mainWindow() const;
    // The settings window, made (with its content) when there is none and
    // brought to the front, activated. Closing it ends it and activates the
    // main window again.
    Q_INVOKABLE void showSettings();
    QQuickWindow* settingsWindow() const;

    // The did-become-active handler.
    Q_INVOKABLE void becameActive();
    // The onboarding sheet asked for from the settings window.
    Q_INVOKABLE void showOnboarding();
    Q_INVOKABLE void dismissNotice();

  Q_SIGNALS:
    void noticeChanged();

  private:
    Factories productionFactories();
    void showNotice(SettingsPaneOpener::Pane pane);

    MarnowAppEnvironment environment_;
    std::string supportDir_;
    std::string controlSocket_;
    std::shared_ptr<const JobControlClient> client_;
    SettingsPaneOpener* opener_;
    CredentialsPrompt* credentials_;
    OwnerApprovals* ownerApprovals_;
    Factories factories_;

    std::unique_ptr<JobListModel> model_;
    std::unique_ptr<JobListSheets> sheets_;
    std::unique_ptr<ApprovalState> approval_;
    std::unique_ptr<OnboardingSession> onboarding_;
    std::unique_ptr<AppUpdater> updater_;
    std::unique_ptr<SettingsSession> settings_;
    std::unique_ptr<RootHelperSession> rootHelper_;
    QString notice_;
    bool noticeInSettings_ = false;

    QQmlEngine* engine_ = nullptr;
    QPointer<QObject> mainWindow_;
    QPointer<QQuickWindow> settingsWindow_;
};

}  // namespace marnow::ui
