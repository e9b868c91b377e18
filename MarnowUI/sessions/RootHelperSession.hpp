// RootHelperSession: the settings window's model of the privileged helper
// and of the jobs that run as root. It reads the helper's registration
// state, registers the helper (preparing the app bundle first when that is
// needed and a provisioner is given), lists the job files marked to run as
// root next to what the helper has approved (RootJobRow.hpp), and carries
// out the owner's two decisions on such a job: approve it (review sheet,
// the helper's one-time nonce, an administrator authorization) and revoke
// an approval. It never writes a job file, the helper's allowlist or its
// ledger: every change is the helper's, after an administrator authorized
// it.
//
// Made with its dependencies; reads nothing and talks to nobody until the
// first refresh (the view's).
//
// refresh(): the registration status (systemctl may take seconds), the
// bundle problem, the helper's `list` and the job files are read in one
// task on the TaskRunner, never on the GUI thread, and published in one
// assignment. Never touches message (but see below), pending or busy. One
// refresh is out at a time: one asked for while it runs starts when it is
// over, and every caller until then gets the future of that one.
//
// A helper that is registered but does not answer says why and what to do,
// as the command line does ("Registered, but it does not answer: the helper
// does not answer at <socket> (<why>); start it (README: Root jobs)").
//
// Rows are keyed by job file (RootJobRow.hpp): a file whose own label is
// not its name is shown as a job that cannot run as root. A `list` the
// helper refuses as forbidden means it does not accept this process (a
// copy of the app it does not know, as after a reinstall); the status says
// so instead of "does not answer", the rows say that their approval is not
// known until the app is started again, and the message of an earlier
// action (which may have said "Approved") is cleared.
//
// registerHelper(), enableRootJobs(), confirmApproval() and revoke() set
// busy for their work and report their outcome in `message`
// (RootHelperTexts.hpp); a call made while busy (or, for registerHelper,
// while the helper is enabled) returns at once and changes nothing.
// beginApproval() opens the review sheet by setting `pending` for a row
// that allows approval, with the root job the last refresh read;
// confirmApproval() clears it first, re-checks the job file against the
// hash the sheet showed (nothing is sent when it changed) and checks the
// job's log paths as the helper will (a refusal ends it before any
// password is asked), both on the TaskRunner, then begin, authorization,
// approve, refresh and release (an exchange too, on the TaskRunner). An
// authorization that gives no form says why: cancelled, the name and
// password not accepted, or no answer. The authorization's external form
// is released exactly once, after the approve or revoke exchange and its
// refresh.
//
// Requests to the helper carry "app-" and a new upper-case UUID.
//
// Published to QML: status (the case name), statusText, statusGood
// (enabled and answering), reachable, privilegePrepProblem, registerTitle,
// canRegister, needsPrivilegeUpgrade, rows (a list adapter by label: label,
// displayLabel, stateWord, stateText, problem, detail, canApprove,
// canRevoke), message ("" for none), busy, hasPending, pendingLabel and
// pendingReview.
//
// GUI thread only; the service manager, the file reads, the helper
// exchanges, the provisioner and the authorization dialog are awaited on
// the session's TaskRunner.
#pragma once

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/helper/AdminAuthorization.hpp"
#include "MarnowPlatform/helper/HelperRegistrars.hpp"
#include "MarnowPlatform/helper/RootAllowlistStore.hpp"
#include "MarnowPlatform/helper/RootBundleProvisioner.hpp"
#include "MarnowPlatform/helper/RootHelperBundle.hpp"
#include "MarnowPlatform/helper/RootHelperClient.hpp"
#include "MarnowPlatform/helper/RootHelperRegistration.hpp"
#include "MarnowPlatform/store/JobStore.hpp"
#include "MarnowUI/model/RootJobRow.hpp"
#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/ValueListModel.hpp"
#include "core/helper/RootJobSpec.hpp"

namespace marnow::ui {

// The approval shown in the review sheet, waiting for the owner.
struct PendingApproval {
    // The label, notApproved, the root job's review lines, no problem.
    RootJobRow row;
    // The root job definition built from the job file when the sheet opened.
    RootJobSpec spec;
    // LedgerHash::sha256Hex of spec.canonicalData(): what the approval names.
    std::string sha256;

    const std::string& id() const noexcept { return row.label; }
    friend bool operator==(const PendingApproval&, const PendingApproval&) = default;
};

struct RootHelperSessionDependencies {
    std::shared_ptr<RootHelperRegistration> registration;
    std::shared_ptr<RootHelperClient> client;
    JobStore store;
    std::shared_ptr<AdminAuthorizationProvider> authorization;
    // None where the app bundle cannot be provisioned.
    std::shared_ptr<RootBundleProvisioner> provisioner;
    // The app bundle to provision; none when the app does not run from one.
    std::function<std::optional<std::string>()> bundleURLProvider;
    // Why the bundle must be prepared before the helper registers; none
    // when it is fit.
    std::function<std::optional<std::string>()> bundleNeedsPrivilegePrep;
    // The helper's socket, as the status names it when the helper does not
    // answer there.
    std::string helperSocketPath = std::string();
};

// Where the app's session finds the helper and what it works on: the
// machine's (production()), or a test's own sandbox.
struct RootHelperPlaces {
    // The app bundle that runs now, looked up afresh by every check (the app
    // may have been moved since it started); none outside a bundle.
    std::function<std::optional<std::string>()> bundle;
    // The helper's socket (and its authority's beside it).
    RootHelperPaths helper;
    // The registrar's settings (systemctl, the unit and registry folders)
    // for a bundle.
    std::function<HelperRegistrarSettings(std::optional<std::string>)> registrar;
    // The folder administrators install apps into (/Applications with the
    // administrators' group); none on a machine without that group.
    std::optional<AdminParentDirectory> applications;
    // The provisioner's root prefix and identities (empty: the machine's).
    AppleScriptRootBundleProvisioner::Seams provisioner;

    static RootHelperPlaces production();
};

// What tests swap in a root helper session.
struct RootHelperSessionSeams {
    // Where helper exchanges and waits run; the app's pool when absent.
    std::shared_ptr<TaskRunner> tasks;
    // A new request id; "app-" and a new upper-case UUID when absent.
    std::function<std::string()> newRequestId;
    // Why the helper would refuse a log path of the root job (the first it
    // would refuse); RootHelperSession::logProblem of each when absent.
    // Runs on `tasks`.
    std::function<std::optional<std::string>(const RootJobSpec&)> logPathProblem;
};

class RootHelperSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ statusWord NOTIFY stateChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
    Q_PROPERTY(bool statusGood READ statusGood NOTIFY stateChanged)
    Q_PROPERTY(bool reachable READ reachable NOTIFY stateChanged)
    Q_PROPERTY(QString privilegePrepProblem READ privilegePrepProblem NOTIFY stateChanged)
    Q_PROPERTY(QString registerTitle READ registerTitle NOTIFY stateChanged)
    Q_PROPERTY(bool canRegister READ canRegister NOTIFY stateChanged)
    Q_PROPERTY(bool needsPrivilegeUpgrade READ needsPrivilegeUpgrade NOTIFY stateChanged)
    Q_PROPERTY(marnow::ui::ValueListModelBase* rows READ rowsModel CONSTANT)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool hasPending READ hasPending NOTIFY pendingChanged)
    Q_PROPERTY(QString pendingLabel READ pendingLabel NOTIFY pendingChanged)
    Q_PROPERTY(QStringList pendingReview READ pendingReview NOTIFY pendingChanged)

  public:
    RootHelperSession(RootHelperSessionDependencies dependencies, RootHelperSessionSeams seams = {},
                      QObject* parent = nullptr);
    ~RootHelperSession() override;

    // The app's session: the helper's registration of the running bundle
    // (Login Items through `openLoginItems`), its socket with a 5-second
    // time-out, the jobs of `supportDir`, the administrator authorization
    // provider asking `prompt`, and the bundle provisioner pinning the
    // owner's ledger key.
    static std::unique_ptr<RootHelperSession> open(
        const std::string& supportDir, SecurityAdminAuthorizationProvider::CredentialPrompt prompt,
        std::function<void()> openLoginItems);
    // The same over `places`: a test's own socket, folders and bundle.
    static std::unique_ptr<RootHelperSession> open(
        const std::string& supportDir, SecurityAdminAuthorizationProvider::CredentialPrompt prompt,
        std::function<void()> openLoginItems, RootHelperPlaces places);

    // "app-" and a new random UUID, upper-case, without braces.
    static std::string newRequestId();
    // The helper's check of a root job's log path (SecureLog with root as
    // the only owner), walked as this user: nothing when it passes, and
    // nothing when a folder on the way is closed to this user, since only
    // the helper can judge that one. Blocks on the file system.
    static std::optional<std::string> logProblem(const std::string& path);

    // ---- the C++ face ----
    HelperStatus statusValue() const;
    const std::optional<std::string>& privilegePrepProblemText() const;
    const std::vector<RootJobRow>& rowValues() const;
    const std::optional<std::string>& messageText() const;
    const std::optional<PendingApproval>& pending() const;

    QFuture<void> refresh();
    QFuture<void> registerHelper();
    QFuture<void> enableRootJobs();
    Q_INVOKABLE void beginApproval(const QString& label);
    void beginApproval(const std::string& label);
    // pending becomes none (nothing happens when it is none already).
    Q_INVOKABLE void cancelApproval();
    QFuture<void> confirmApproval();
    QFuture<void> revoke(const std::string& label);

    // ---- the QML face ----
    Q_INVOKABLE void requestRefresh();
    Q_INVOKABLE void requestRegister();
    Q_INVOKABLE void requestEnableRootJobs();
    Q_INVOKABLE void requestConfirmApproval();
    Q_INVOKABLE void requestRevoke(const QString& label);

    QString statusWord() const;
    QString statusText() const;
    bool statusGood() const;
    bool reachable() const;
    QString privilegePrepProblem() const;
    QString registerTitle() const;
    bool canRegister() const;
    bool needsPrivilegeUpgrade() const;
    ValueListModelBase* rowsModel() const;
    QString message() const;
    bool busy() const;
    bool hasPending() const;
    QString pendingLabel() const;
    QStringList pendingReview() const;

  Q_SIGNALS:
    // status, reachable, privilegePrepProblem or a member derived from them
    // (with busy) may have changed.
    void stateChanged();
    void messageChanged();
    void busyChanged();
    void pendingChanged();
    // A refresh published its rows.
    void rowsChanged();

  private:
    struct Nonce;
    struct Snapshot;

    void setMessage(std::optional<std::string> text);
    void setBusy(bool on);
    void publish(Snapshot snapshot);
    QFuture<void> startRefresh();
    QFuture<HelperExchangeResult> send(HelperRequest request);
    QFuture<std::optional<std::string>> askNonce(HelperRequest request, std::string_view prefix);
    QFuture<AdminAuthorizationAnswer> authorize(std::string reason);
    // begin, authorization and approve for an approval whose file and log
    // paths were checked; busy is set.
    QFuture<void> approve(const PendingApproval& approval);
    // After the approve or revoke exchange: its message, a refresh, the
    // release of the form, busy false.
    QFuture<void> finishDecision(std::string message, std::string externalForm);

    RootHelperSessionDependencies deps_;
    RootHelperSessionSeams seams_;
    HelperStatus status_ = HelperStatus::notRegistered;
    bool reachable_ = false;
    bool refused_ = false;
    // Why the helper did not answer, in the command line's words with its
    // remedy; none when it answered.
    std::optional<std::string> silence_;
    std::optional<std::string> privilegePrepProblem_;
    std::unique_ptr<ValueListModel<RootJobRow>> rows_;
    std::optional<std::string> message_;
    std::optional<PendingApproval> pending_;
    bool busy_ = false;
    // The refresh that is out, and the one asked for while it runs.
    std::optional<QFuture<void>> refreshing_;
    std::shared_ptr<QPromise<void>> nextRefresh_;
    // The root job of each row that can run as root, with its hash, as the
    // last refresh read them.
    std::map<std::string, std::pair<RootJobSpec, std::string>> specs_;
};

}  // namespace marnow::ui
