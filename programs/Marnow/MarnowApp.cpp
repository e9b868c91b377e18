/*
 * Wires the desktop app together: the constructor settles the paths, the agent registration and
 * one factory per session, and the accessors that QML reads run those factories on demand and keep
 * the results. start() must come before showSettings(), because it stores the engine that both
 * windows are built with. Each window receives this object as its `app` property and reaches the
 * sessions through it. Pane requests travel the other way, from a session's callback through the
 * opener's signal to showNotice(), which publishes the text to QML.
 */
#include "programs/Marnow/MarnowApp.hpp"

#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "MarnowPlatform/daemon/FullDiskAccess.hpp"
#include "MarnowPlatform/helper/RootHelperRegistration.hpp"
#include "MarnowPlatform/keychain/LoginKeychain.hpp"
#include "MarnowPlatform/notes/JobNotesFile.hpp"
#include "MarnowPlatform/time/SystemClock.hpp"
#include "MarnowUI/model/LedgerSetup.hpp"
#include "MarnowUI/sessions/AgentStatusSource.hpp"
#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/DetectedPlistNoticeSource.hpp"
#include "MarnowUI/sessions/FullDiskAccessSource.hpp"
#include "MarnowUI/sessions/MainThread.hpp"
#include "MarnowUI/sessions/Sleep.hpp"
#include "core/Product.hpp"

// A statically linked QML plugin is kept in the program only if something refers to it; this macro
// makes that reference.
Q_IMPORT_QML_PLUGIN(Marnow_AppPlugin)

namespace marnow::ui {

namespace {

const QUrl kMainUrl(QStringLiteral("qrc:/qt/qml/Marnow/App/Main.qml"));
const QUrl kSettingsUrl(QStringLiteral("qrc:/qt/qml/Marnow/App/SettingsWindow.qml"));

// The thread check runs on each call, not only the one that makes the session. An empty factory
// gives null, and a null result is not remembered: the next call asks the factory again.
template <typename Session>
Session* made(std::unique_ptr<Session>& slot, const std::function<std::unique_ptr<Session>()>& factory,
              const char* what) {
    requireMainThread(what);
    if (!slot && factory) {
        slot = factory();
    }
    return slot.get();
}

}  // namespace

// ---- environment ----

std::string MarnowAppEnvironment::userHome() {
    // An unset, empty or relative HOME falls through to the password database, and "/" is the last
    // resort, so the path built on it is absolute in the first and last case.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    return LoginKeychain::passwdHome().value_or("/");
}

// The registration stays null here because the production one needs the app's pane opener; the
// MarnowApp constructor fills it in.
MarnowAppEnvironment MarnowAppEnvironment::production() {
    MarnowAppEnvironment environment;
    environment.home = userHome();
    environment.bundle = RootHelperRegistration::runningBundle();
    environment.systemdRuns = SettingsPaneOpener::systemdRuns();
    return environment;
}

// ---- the app ----

MarnowApp::MarnowApp(MarnowAppEnvironment environment, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      supportDir_(supportDirFor(environment_.home)),
      controlSocket_(supportDir_ + "/run/control.sock"),
      client_(std::make_shared<LiveJobControlClient>(controlSocket_)),
      opener_(new SettingsPaneOpener(this)),
      credentials_(new CredentialsPrompt(this)),
      ownerApprovals_(new OwnerApprovals(OwnerApprovals::production(), this)) {
    // A registration supplied by the caller is kept as it is. The default one is shared and can
    // outlive the app, so its callback holds a QPointer: once the opener is destroyed, a late
    // request does nothing.
    if (!environment_.registration) {
        environment_.registration =
            AgentRegistration::production([opener = QPointer<SettingsPaneOpener>(opener_)] {
                if (opener) {
                    opener->open(SettingsPaneOpener::Pane::loginItems);
                }
            });
    }
    connect(opener_, &SettingsPaneOpener::opened, this, &MarnowApp::showNotice);
    // Must follow the block above: productionFactories() copies the registration pointer, and the
    // factories call through it without a null check.
    factories_ = productionFactories();
}

MarnowApp::~MarnowApp() {
    // The windows go first, while the sessions their content refers to still exist. The session
    // members are destroyed after this body, and the child objects (opener, credentials, owner
    // approvals) last, in the QObject destructor, so the sessions never outlast the approvals
    // object they were given. A window that is already gone reads as null, and deleting null does
    // nothing.
    delete settingsWindow_.data();
    delete mainWindow_.data();
}

std::string MarnowApp::supportDirFor(const std::string& home) {
    return home + "/Library/Application Support/" + std::string(Product::supportDirName);
}

// ---- operations ----

JobNotes MarnowApp::loadJobNotes(const std::optional<std::string>& bundle, const std::string& supportDir) {
    // Stays unset without a bundle, which leaves only the user's override path for merged() to
    // work with.
    std::optional<std::string> bundled;
    if (bundle) {
        bundled = *bundle + "/Contents/Resources/" + std::string(JobNotesFile::kFileName);
    }
    return JobNotesFile::merged(bundled, JobNotesFile::overridePath(supportDir));
}

JobNotes MarnowApp::loadJobNotes() const {
    return loadJobNotes(environment_.bundle, supportDir_);
}

RegistrationOutcome MarnowApp::onboardingRegistration(const RegistrationOutcome& outcome) {
    if (outcome == RegistrationOutcome::unregistered() ||
        outcome == RegistrationOutcome::wasNotRegistered()) {
        return RegistrationOutcome::failed("scheduler was unregistered");
    }
    return outcome;
}

// Paths and the registration are copied into the lambdas, so they don't refer to this function's
// locals. The lambdas that capture `this` are kept in this object's own factories_.
MarnowApp::Factories MarnowApp::productionFactories() {
    Factories factories;
    const std::string supportDir = supportDir_;
    const std::string socket = controlSocket_;
    const std::string home = environment_.home;
    const std::shared_ptr<AgentRegistration> registration = environment_.registration;
    const QPointer<SettingsPaneOpener> opener(opener_);
    // Works in two steps: openPane(pane) opens nothing, it returns a callback with the pane bound,
    // which the session calls later. The opener is checked at that later moment.
    const auto openPane = [opener](SettingsPaneOpener::Pane pane) {
        return [opener, pane] {
            if (opener) {
                opener->open(pane);
            }
        };
    };
    const auto sleep = std::make_shared<BoottimeSleep>();

    factories.makeModel = [this, supportDir, socket, sleep, openPane] {
        JobListSeams seams;
        seams.client = std::make_shared<LiveJobControlClient>(socket);
        seams.notes = loadJobNotes();
        seams.fullDiskAccess =
            std::make_shared<HealthFullDiskAccessSource>(std::make_shared<LiveJobControlClient>(socket));
        seams.fullDiskAccessUnknownGrace = fullDiskAccessUnknownGrace;
        seams.openFullDiskAccess = openPane(SettingsPaneOpener::Pane::fullDiskAccess);
        // The lambda owns the clock. It is held by shared_ptr because std::function needs a
        // callable that can be copied.
        seams.now = [clock = std::make_shared<SystemClock>()] { return clock->now(); };
        seams.sleep = sleep;
        seams.detectedPlists = std::make_shared<AbsorbedDetectedPlistSource>(
            supportDir, std::make_shared<LiveJobControlClient>(socket));
        // The same object that sheets() gives to the schedule and script editors, so their
        // requests and the job list's meet in one place.
        seams.approvals = ownerApprovals_;
        return std::make_unique<JobListModel>(supportDir, std::move(seams));
    };
    factories.makeApproval = [registration] {
        return std::make_unique<ApprovalState>(std::make_unique<AgentStatusSource>(registration),
                                               [registration] { registration->openSettings(); });
    };
    factories.makeSettings = [supportDir, socket, sleep] {
        return SettingsSession::open(supportDir, std::make_shared<LiveJobControlClient>(socket), sleep);
    };
    factories.makeRootHelper = [this, supportDir, openPane] {
        return RootHelperSession::open(supportDir, credentials_->seam(),
                                       openPane(SettingsPaneOpener::Pane::helperService));
    };
    factories.makeOnboarding = [supportDir, home, registration, openPane] {
        OnboardingSession::Operations operations;
        // systemctl may wait seconds for a user manager that does not
        // answer: one read out at a time, however often onboarding asks.
        auto agentStatus = std::make_shared<CoalescedRead<AgentStatus>>(
            [registration] { return registration->status(); }, TaskRunner::pool());
        // Copies of this operation share the one reader, which is what lets it join overlapping
        // reads.
        operations.readAgentStatus = [agentStatus] { return agentStatus->read(); };
        // Unlike the status read, registrations are not coalesced: each call hands its own task to
        // the pool. The outcome is mapped there, before onboarding sees it.
        operations.registerAgent = [registration] {
            // The service manager may take a while (systemctl runs).
            return detached(*TaskRunner::pool(),
                            [registration] { return onboardingRegistration(registration->registerAgent()); });
        };
        operations.openLoginItems = [registration] { registration->openSettings(); };
        // Evaluated now, while the session is being made; the operations around it run only when
        // onboarding calls them.
        operations.serviceManagerStarts = registration->serviceManagerStarts();
        operations.openFullDiskAccess = openPane(SettingsPaneOpener::Pane::fullDiskAccess);
        // The inner lambda takes its own copy of home, so the pool's task does not depend on the
        // outer lambda still being there.
        operations.fdaStatus = [home] {
            return detached(*TaskRunner::pool(), [home] { return FullDiskAccess::probe(home); });
        };
        operations.initializeLedger = [supportDir] { LedgerSetup::initializeLedger(supportDir); };
        return std::make_unique<OnboardingSession>(supportDir, std::move(operations));
    };
    factories.makeUpdater = [bundle = environment_.bundle] {
        return AppUpdater::forBundle(bundle.value_or(std::string()));
    };
    return factories;
}

// ---- sessions ----

JobListModel* MarnowApp::model() {
    return made(model_, factories_.makeModel, "MarnowApp::model");
}

JobListSheets* MarnowApp::sheets() {
    requireMainThread("MarnowApp::sheets");
    if (!sheets_) {
        // Asking for the sheets first also makes the job list, since they are built on model().
        // The sheets are declared after the model in the class and so are destroyed before it.
        sheets_ = std::make_unique<JobListSheets>(model());
        sheets_->setFactory(JobListSheets::Sheet::schedule,
                            JobListSheets::scheduleEditor(supportDir_, client_,
                                                          std::make_shared<SystemClock>(), ownerApprovals_));
        sheets_->setFactory(
            JobListSheets::Sheet::script,
            JobListSheets::scriptEditor(supportDir_, client_, environment_.home, ownerApprovals_));
        sheets_->setFactory(JobListSheets::Sheet::log, JobListSheets::logViewer(supportDir_));
    }
    return sheets_.get();
}

ApprovalState* MarnowApp::approval() {
    return made(approval_, factories_.makeApproval, "MarnowApp::approval");
}

OnboardingSession* MarnowApp::onboarding() {
    return made(onboarding_, factories_.makeOnboarding, "MarnowApp::onboarding");
}

AppUpdater* MarnowApp::updater() {
    return made(updater_, factories_.makeUpdater, "MarnowApp::updater");
}

SettingsSession* MarnowApp::settings() {
    return made(settings_, factories_.makeSettings, "MarnowApp::settings");
}

RootHelperSession* MarnowApp::rootHelper() {
    return made(rootHelper_, factories_.makeRootHelper, "MarnowApp::rootHelper");
}

QString MarnowApp::displayName() const {
    // The size is passed along, so the name need not end in a null character.
    return QString::fromUtf8(Product::displayName.data(),
                             static_cast<qsizetype>(Product::displayName.size()));
}

QString MarnowApp::version() const {
    return QStringLiteral(MARNOW_PROJECT_VERSION);
}

// ---- windows ----

bool MarnowApp::start(QQmlEngine& engine) {
    requireMainThread("MarnowApp::start");
    // Kept as a plain pointer for showSettings(), so the engine must outlive this object's use of
    // it; main() declares the engine first, which destroys it last.
    engine_ = &engine;
    QQmlComponent component(&engine, kMainUrl);
    // Passing `app` as an initial property sets it before the content's bindings are first
    // evaluated; set afterwards, they would first run without it. The caller owns the returned
    // object, which is why the destructor deletes it.
    QObject* window =
        component.createWithInitialProperties({{QStringLiteral("app"), QVariant::fromValue(this)}});
    if (window == nullptr) {
        std::fprintf(stderr, "Marnow: the main window cannot be made: %s\n",
                     component.errorString().toUtf8().constData());
        return false;
    }
    mainWindow_ = window;
    // In front with the keyboard, as the settings window is when it opens:
    // an X server without a window manager activates no window by itself.
    if (QQuickWindow* main = mainWindow()) {
        main->requestActivate();
    }
    // The window's first task, once it is shown.
    QTimer::singleShot(0, this, [this] { (void)onboarding()->presentIfNeeded(); });
    return true;
}

QQuickWindow* MarnowApp::mainWindow() const {
    // Null before start(), after the window is destroyed, and when the root object of Main.qml is
    // not a QQuickWindow.
    return qobject_cast<QQuickWindow*>(mainWindow_.data());
}

void MarnowApp::showSettings() {
    requireMainThread("MarnowApp::showSettings");
    // Before start() there is no engine to build the window with, so the request is ignored.
    if (engine_ == nullptr) {
        return;
    }
    if (!settingsWindow_) {
        QQmlComponent component(engine_, kSettingsUrl);
        QObject* window =
            component.createWithInitialProperties({{QStringLiteral("app"), QVariant::fromValue(this)}});
        settingsWindow_ = qobject_cast<QQuickWindow*>(window);
        if (!settingsWindow_) {
            std::fprintf(stderr, "Marnow: the settings window cannot be made: %s\n",
                         component.errorString().toUtf8().constData());
            // Null when the QML failed to load, but a real object when its root is not a
            // QQuickWindow; delete covers both.
            delete window;
            return;
        }
        // Closing the window ends it; its sessions stay with the app, and the
        // keyboard goes back to the main window (which no window manager
        // may be there to do).
        connect(settingsWindow_.data(), &QQuickWindow::visibleChanged, this, [this](bool visible) {
            if (!visible && settingsWindow_) {
                // The window is still emitting this signal, so it must not be deleted on the spot.
                // Once it is gone the QPointer reads null, and the next showSettings() builds a
                // new window.
                settingsWindow_->deleteLater();
                // A hidden main window is left hidden; only a visible one is given the keyboard.
                if (QQuickWindow* main = mainWindow(); main != nullptr && main->isVisible()) {
                    main->requestActivate();
                }
            }
        });
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->requestActivate();
}

QQuickWindow* MarnowApp::settingsWindow() const {
    return settingsWindow_.data();
}

void MarnowApp::becameActive() {
    requireMainThread("MarnowApp::becameActive");
    // Both accessors make their session if it does not exist yet, so activation may arrive before
    // the window's content has asked for them.
    approval()->refresh();
    QTimer::singleShot(0, this, [this] { (void)onboarding()->refresh(); });
}

void MarnowApp::showOnboarding() {
    requireMainThread("MarnowApp::showOnboarding");
    // Queued, so the settings window's handler finishes first. The sheet belongs to the main
    // window, which may be hidden or behind the settings window and is therefore shown and raised
    // as well.
    QTimer::singleShot(0, this, [this] {
        (void)onboarding()->presentManually();
        if (QQuickWindow* main = mainWindow()) {
            main->show();
            main->raise();
            main->requestActivate();
        }
    });
}

void MarnowApp::showNotice(SettingsPaneOpener::Pane pane) {
    notice_ = QString::fromStdString(SettingsPaneOpener::noticeText(pane, environment_.systemdRuns));
    // Decided once, at the moment of the request: an open settings window without the focus does
    // not count, and the notice goes to the main window.
    noticeInSettings_ = settingsWindow_ && settingsWindow_->isVisible() &&
                        QGuiApplication::focusWindow() == settingsWindow_.data();
    // One signal serves both notice properties, so both fields must be set before it is emitted.
    Q_EMIT noticeChanged();
}

void MarnowApp::dismissNotice() {
    // Only the text is cleared; noticeInSettings_ keeps its value until the next showNotice() sets
    // it.
    notice_.clear();
    Q_EMIT noticeChanged();
}

}  // namespace marnow::ui
