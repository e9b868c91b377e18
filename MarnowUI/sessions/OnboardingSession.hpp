// OnboardingSession: the model of the first-run sheet, which walks a new
// owner through three steps: the signed approval ledger with its key, the
// background scheduler's registration, and Full Disk Access (which this
// system does not have: the sheet only says so). It knows when to show
// itself, runs the first two steps, keeps a one-line outcome message, and
// remembers in a marker file that the owner closed it.
//
// Every outside operation is a closure handed in by the app (fakes in the
// tests):
//   readAgentStatus    the agent's registration status, as a future (the
//                      service manager may take seconds to answer, so the
//                      app reads it on a detached task)
//   registerAgent      registers the agent; the outcome arrives as a future
//                      (the service manager may take a while, so the app
//                      runs it on a detached task); never fails
//   openLoginItems, openFullDiskAccess   open the settings panes (here the
//                      app's notices of what to do instead)
//   fdaStatus          the Full Disk Access status, as a future
//   initializeLedger   LedgerSetup::initializeLedger bound to the support
//                      folder; throws with a description of why; run on a
//                      detached task
// and serviceManagerStarts: whether a service manager starts the registered
// scheduler (the systemd user service), or registering only writes Marnow's
// own service registry and the owner starts marnowd (no user service
// manager). The agent step's texts say which.
//
// refresh(): ledgerReady := the ledger reads as ok and its seal holds
// (LedgerSetup::isUsable of LedgerFile::read() with the signer given, or the
// process-wide one: a missing, damaged or foreign-sealed ledger is not
// ready); agentStatus := the awaited readAgentStatus(); then
// fullDiskAccess := the awaited fdaStatus() (all three asked at once). Each is published when set. It leaves
// busy, message and isPresented alone. The ledger is read, and the dismissal
// marker looked for, on Operations::reads: the window goes on meanwhile and
// the previous values stay published; presentIfNeeded() goes by the marker
// as that read found it, or as dismissed in this run of the app.
//
// initializeLedgerStep() and enableAgentStep() return at once while busy;
// otherwise busy is set until the step's closing refresh is done. Messages:
//   ledger: "Hash ledger and signing key initialized." or "Could not
//     initialize ledger: <why>";
//   agent, with a service manager: "Background scheduler registered.",
//     "Background scheduler is already active.", "The background service is
//     switched off; turn it on with: systemctl --user enable --now
//     com.tandry.quillon.agent.service" (and Login Items' notice is opened);
//   agent, without one: "Registered in Marnow's service registry.",
//     "Already registered in Marnow's service registry.", "Marnow's service
//     registry holds the scheduler back (require-approval)." (and the
//     notice is opened); that nothing starts marnowd at login, and that the
//     owner starts it at each login, the step's explanation says (once, not
//     again in the message), whether a scheduler answers now or not (each
//     refresh asks);
//   and "Could not register scheduler: <why>" (unregistering outcomes read
//     "scheduler was unregistered").
// Every message passes DisplayText::plain at 300 characters.
//
// The dismissal marker: supportDir + "/onboarding-dismissed.json", exactly
// {"dismissed":true} and a line feed. Anything at that path (any file, a
// folder) counts; it is never opened. dismiss() closes the sheet at once;
// then, on Operations::reads, creates the support folder (0700 for folders
// it makes) and writes the marker through an exclusively created 0600
// temporary file renamed over the path. Every failure there is silent; the
// sheet then may come back at a later refresh.
//
// GUI thread only; only the ledger set-up runs elsewhere.
#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MarnowUI/model/AgentRegistration.hpp"
#include "MarnowUI/sessions/Detached.hpp"
#include "core/daemon/FullDiskAccessStatus.hpp"
#include "core/ledger/LedgerSigner.hpp"

namespace marnow::ui {

using OnboardingAgentStatus = AgentStatus;

class OnboardingSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPresented READ isPresented WRITE setPresented NOTIFY isPresentedChanged)
    Q_PROPERTY(bool ledgerReady READ ledgerReady NOTIFY ledgerReadyChanged)
    Q_PROPERTY(QString agentStatusName READ agentStatusName NOTIFY agentStatusChanged)
    Q_PROPERTY(QString fullDiskAccessName READ fullDiskAccessName NOTIFY fullDiskAccessChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY messageChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool isSetupComplete READ isSetupComplete NOTIFY changed)
    // "Set up " and the product's display name.
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool serviceManagerStarts READ serviceManagerStarts CONSTANT)
    // The scheduler step's explanation: what registering does here.
    Q_PROPERTY(QString agentExplanation READ agentExplanation NOTIFY schedulerRunsChanged)
    // A scheduler (marnowd) answers at the support folder's socket.
    Q_PROPERTY(bool schedulerRuns READ schedulerRuns NOTIFY schedulerRunsChanged)

  public:
    struct Operations {
        std::function<QFuture<OnboardingAgentStatus>()> readAgentStatus;
        std::function<QFuture<RegistrationOutcome>()> registerAgent;
        std::function<void()> openLoginItems;
        std::function<void()> openFullDiskAccess;
        std::function<QFuture<FullDiskAccessStatus>()> fdaStatus;
        std::function<void()> initializeLedger;
        // Where the ledger set-up runs; the app's file pool when null.
        std::shared_ptr<TaskRunner> tasks;
        // The verifier of the ledger's readiness; the process-wide signer
        // when null.
        std::shared_ptr<const LedgerSigner> signer;
        // Whether a service manager starts the registered scheduler.
        bool serviceManagerStarts = true;
        // Where each refresh reads the ledger and looks for the dismissal
        // marker, and where dismiss() writes it; the app's file pool when null.
        std::shared_ptr<TaskRunner> reads;
        // Whether a scheduler answers now; when null, a `health` request to
        // the support folder's control socket (any answer of the daemon
        // counts).
        std::function<QFuture<bool>()> schedulerAnswers = nullptr;
    };

    static constexpr std::string_view markerBytes = "{\"dismissed\":true}\n";

    // Calls none of the operations.
    OnboardingSession(std::string supportDir, Operations operations, QObject* parent = nullptr);
    ~OnboardingSession() override;

    static std::string dismissalMarkerPath(const std::string& supportDir);
    static std::string ledgerPath(const std::string& supportDir);

    bool isPresented() const;
    void setPresented(bool presented);
    bool ledgerReady() const;
    OnboardingAgentStatus agentStatus() const;
    FullDiskAccessStatus fullDiskAccess() const;
    const std::optional<std::string>& messageText() const;
    bool busy() const;
    const std::string& supportDir() const;

    // Looks for the marker now, on the calling thread.
    bool isDismissed() const;
    bool isSetupComplete() const;
    // Neither dismissed (as the last refresh found the marker, or dismissed
    // since) nor complete.
    bool shouldPresentAutomatically() const;

    QFuture<void> refresh();
    QFuture<void> presentIfNeeded();
    QFuture<void> presentManually();
    QFuture<void> initializeLedgerStep();
    QFuture<void> enableAgentStep();
    Q_INVOKABLE void openFullDiskAccessSettings();
    Q_INVOKABLE void dismiss() { (void)dismissSheet(); }
    // dismiss(); finishes once the marker is written or failed.
    QFuture<void> dismissSheet();

    // ---- the QML face: the operations started without waiting ----
    Q_INVOKABLE void requestRefresh();
    Q_INVOKABLE void requestInitializeLedger();
    Q_INVOKABLE void requestEnableAgent();

    QString title() const;
    bool serviceManagerStarts() const;
    QString agentExplanation() const;
    bool schedulerRuns() const;
    QString agentStatusName() const;
    QString fullDiskAccessName() const;
    QString message() const;
    bool hasMessage() const;

  Q_SIGNALS:
    void schedulerRunsChanged();
    void isPresentedChanged();
    void ledgerReadyChanged();
    void agentStatusChanged();
    void fullDiskAccessChanged();
    void messageChanged();
    void busyChanged();
    void changed();

  private:
    void setLedgerReady(bool ready);
    void setAgentStatus(OnboardingAgentStatus status);
    void setFullDiskAccess(FullDiskAccessStatus status);
    void setMessage(std::string text);
    void setBusy(bool busy);
    QFuture<void> finishStep();

    std::string supportDir_;
    Operations operations_;
    bool isPresented_ = false;
    bool ledgerReady_ = false;
    // Whether the last refresh found the dismissal marker.
    bool dismissedSeen_ = false;
    // Dismissed in this run, its marker written or still being written.
    bool dismissedHere_ = false;
    OnboardingAgentStatus agentStatus_ = OnboardingAgentStatus::notRegistered;
    FullDiskAccessStatus fullDiskAccess_ = FullDiskAccessStatus::unknown;
    std::optional<std::string> message_;
    bool busy_ = false;
    bool schedulerRuns_ = false;
};

}  // namespace marnow::ui
