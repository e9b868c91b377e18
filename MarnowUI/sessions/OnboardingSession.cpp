#include "MarnowUI/sessions/OnboardingSession.hpp"

#include <sys/stat.h>

#include <QPromise>
#include <exception>
#include <utility>

#include "MarnowPlatform/fs/AtomicWrite.hpp"
#include "MarnowPlatform/helper/SMAppServiceAgent.hpp"
#include "MarnowPlatform/launch/LaunchDirectories.hpp"
#include "MarnowPlatform/ledger/LedgerFile.hpp"
#include "MarnowUI/model/DisplayText.hpp"
#include "MarnowUI/model/LedgerSetup.hpp"
#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/JobControlClient.hpp"
#include "MarnowUI/sessions/MainThread.hpp"
#include "core/Product.hpp"

namespace marnow::ui {

namespace {

constexpr std::size_t kMessageLength = 300;

QFuture<void> readyVoid() {
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

bool somethingAt(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

}  // namespace

OnboardingSession::OnboardingSession(std::string supportDir, Operations operations, QObject* parent)
    : QObject(parent), supportDir_(std::move(supportDir)), operations_(std::move(operations)) {
    if (!operations_.tasks) {
        operations_.tasks = TaskRunner::files();
    }
    if (!operations_.reads) {
        operations_.reads = TaskRunner::files();
    }
    if (!operations_.schedulerAnswers) {
        auto client = std::make_shared<LiveJobControlClient>(supportDir_ + "/run/control.sock");
        operations_.schedulerAnswers = [client] {
            IPCRequest request;
            request.id = appRequestIdPrefix() + "-onboarding";
            request.verb = IPCVerb::health;
            request.kill = false;
            request.force = false;
            request.stream = IPCLogStream::stdOut;
            request.lines = 50;
            return client->send(request).then(
                [](const CtlSendResult& answer) { return std::holds_alternative<IPCResponse>(answer); });
        };
    }
}

OnboardingSession::~OnboardingSession() = default;

std::string OnboardingSession::dismissalMarkerPath(const std::string& supportDir) {
    return supportDir + "/onboarding-dismissed.json";
}

std::string OnboardingSession::ledgerPath(const std::string& supportDir) {
    return supportDir + "/ledger.json";
}

bool OnboardingSession::isPresented() const {
    return isPresented_;
}

void OnboardingSession::setPresented(bool presented) {
    requireMainThread("OnboardingSession::setPresented");
    isPresented_ = presented;
    Q_EMIT isPresentedChanged();
}

bool OnboardingSession::ledgerReady() const {
    return ledgerReady_;
}
OnboardingAgentStatus OnboardingSession::agentStatus() const {
    return agentStatus_;
}
FullDiskAccessStatus OnboardingSession::fullDiskAccess() const {
    return fullDiskAccess_;
}
const std::optional<std::string>& OnboardingSession::messageText() const {
    return message_;
}
bool OnboardingSession::busy() const {
    return busy_;
}
const std::string& OnboardingSession::supportDir() const {
    return supportDir_;
}

bool OnboardingSession::isDismissed() const {
    return somethingAt(dismissalMarkerPath(supportDir_));
}

bool OnboardingSession::isSetupComplete() const {
    return ledgerReady_ && agentStatus_ == OnboardingAgentStatus::enabled;
}

bool OnboardingSession::shouldPresentAutomatically() const {
    return !dismissedSeen_ && !isSetupComplete();
}

void OnboardingSession::setLedgerReady(bool ready) {
    ledgerReady_ = ready;
    Q_EMIT ledgerReadyChanged();
    Q_EMIT changed();
}

void OnboardingSession::setAgentStatus(OnboardingAgentStatus status) {
    agentStatus_ = status;
    Q_EMIT agentStatusChanged();
    Q_EMIT changed();
}

void OnboardingSession::setFullDiskAccess(FullDiskAccessStatus status) {
    fullDiskAccess_ = status;
    Q_EMIT fullDiskAccessChanged();
}

void OnboardingSession::setMessage(std::string text) {
    message_ = std::move(text);
    Q_EMIT messageChanged();
}

void OnboardingSession::setBusy(bool busy) {
    busy_ = busy;
    Q_EMIT busyChanged();
}

QFuture<void> OnboardingSession::refresh() {
    requireMainThread("OnboardingSession::refresh");
    struct Found {
        bool ledgerReady = false;
        bool dismissed = false;
    };
    // The ledger and the marker may sit on a mount that does not answer.
    QFuture<Found> found =
        detached(*operations_.reads, [supportDir = supportDir_, signer = operations_.signer] {
            Found result;
            result.ledgerReady = LedgerSetup::isUsable(LedgerFile(supportDir, signer).read());
            result.dismissed = somethingAt(dismissalMarkerPath(supportDir));
            return result;
        });
    QFuture<OnboardingAgentStatus> agent = operations_.readAgentStatus();
    QFuture<FullDiskAccessStatus> access = operations_.fdaStatus();
    // Whether a scheduler runs: the scheduler step's words depend on it.
    queuedThen(operations_.schedulerAnswers(), this, [this](bool runs) {
        if (runs != schedulerRuns_) {
            schedulerRuns_ = runs;
            Q_EMIT schedulerRunsChanged();
        }
    });
    return queuedThen(found, this,
                      [this, agent, access](QFuture<Found> done) {
                          Found result;
                          try {
                              result = done.result();
                          } catch (...) {
                              // Unreadable: not ready; the marker as last seen.
                              result.dismissed = dismissedSeen_;
                          }
                          // A read that began before the marker was written
                          // does not bring the sheet back.
                          dismissedSeen_ = result.dismissed || dismissedHere_;
                          setLedgerReady(result.ledgerReady);
                          // Read on the pool: a session closed by the time
                          // they finish takes no answer.
                          return queuedThen(agent, this,
                                            [this, access](OnboardingAgentStatus read) {
                                                setAgentStatus(read);
                                                return queuedThen(access, this,
                                                                  [this](FullDiskAccessStatus fda) {
                                                                      setFullDiskAccess(fda);
                                                                  });
                                            })
                              .unwrap();
                      })
        .unwrap();
}

QFuture<void> OnboardingSession::presentIfNeeded() {
    requireMainThread("OnboardingSession::presentIfNeeded");
    return queuedThen(refresh(), this, [this] {
        if (shouldPresentAutomatically()) {
            setPresented(true);
        }
    });
}

QFuture<void> OnboardingSession::presentManually() {
    requireMainThread("OnboardingSession::presentManually");
    return queuedThen(refresh(), this, [this] { setPresented(true); });
}

QFuture<void> OnboardingSession::finishStep() {
    return queuedThen(refresh(), this, [this] { setBusy(false); });
}

QFuture<void> OnboardingSession::initializeLedgerStep() {
    requireMainThread("OnboardingSession::initializeLedgerStep");
    if (busy_) {
        return readyVoid();
    }
    setBusy(true);
    // Queued: a set-up that is over before this is attached still ends the
    // step after it has returned.
    return queuedThen(detached(*operations_.tasks, operations_.initializeLedger), this,
                      [this](QFuture<void> done) {
                          try {
                              done.waitForFinished();
                              setLedgerReady(true);
                              setMessage("Hash ledger and signing key initialized.");
                          } catch (...) {
                              setMessage(DisplayText::plain(
                                  "Could not initialize ledger: " + describe(std::current_exception()),
                                  kMessageLength));
                          }
                          return finishStep();
                      })
        .unwrap();
}

QFuture<void> OnboardingSession::enableAgentStep() {
    requireMainThread("OnboardingSession::enableAgentStep");
    if (busy_) {
        return readyVoid();
    }
    setBusy(true);
    // Queued: a registration answered before this is attached still ends
    // the step after it has returned.
    return queuedThen(operations_.registerAgent(), this,
                      [this](QFuture<RegistrationOutcome> done) {
                          std::string text;
                          bool openLoginItems = false;
                          const bool managed = operations_.serviceManagerStarts;
                          try {
                              const RegistrationOutcome outcome = done.result();
                              if (const std::string* failure = outcome.failure()) {
                                  text = "Could not register scheduler: " + *failure;
                              } else {
                                  switch (std::get<RegistrationOutcome::Success>(outcome.value)) {
                                      case RegistrationOutcome::Success::registered:
                                          text = managed ? "Background scheduler registered."
                                                         : "Registered in Marnow's service registry.";
                                          break;
                                      case RegistrationOutcome::Success::alreadyEnabled:
                                          text = managed ? "Background scheduler is already active."
                                                         : "Already registered in Marnow's service registry.";
                                          break;
                                      case RegistrationOutcome::Success::requiresApproval:
                                          text = managed
                                                     ? "The background service is switched off; turn it on "
                                                       "with: systemctl --user enable --now " +
                                                           SMAppServiceAgent::unitName()
                                                     : "Marnow's service registry holds the scheduler back "
                                                       "(require-approval).";
                                          openLoginItems = true;
                                          break;
                                      case RegistrationOutcome::Success::unregistered:
                                      case RegistrationOutcome::Success::wasNotRegistered:
                                          text = "Could not register scheduler: scheduler was unregistered";
                                          break;
                                  }
                              }
                          } catch (...) {
                              text = "Could not register scheduler: " + describe(std::current_exception());
                          }
                          setMessage(DisplayText::plain(text, kMessageLength));
                          if (openLoginItems && operations_.openLoginItems) {
                              operations_.openLoginItems();
                          }
                          return finishStep();
                      })
        .unwrap();
}

void OnboardingSession::openFullDiskAccessSettings() {
    requireMainThread("OnboardingSession::openFullDiskAccessSettings");
    if (operations_.openFullDiskAccess) {
        operations_.openFullDiskAccess();
    }
}

QFuture<void> OnboardingSession::dismissSheet() {
    requireMainThread("OnboardingSession::dismissSheet");
    setPresented(false);
    dismissedSeen_ = true;
    dismissedHere_ = true;
    // The support folder may sit on a mount that does not answer.
    QFuture<bool> written = detached(*operations_.reads, [supportDir = supportDir_] {
        try {
            if (createDirectories(supportDir, 0700) != 0) {
                return false;
            }
            atomicWrite(markerBytes, dismissalMarkerPath(supportDir));
            return true;
        } catch (...) {
            return false;
        }
    });
    return queuedThen(written, this, [this](bool done) {
        if (!done) {
            // No marker: the next refresh goes by what it finds.
            dismissedHere_ = false;
        }
    });
}

void OnboardingSession::requestRefresh() {
    (void)refresh();
}
void OnboardingSession::requestInitializeLedger() {
    (void)initializeLedgerStep();
}
void OnboardingSession::requestEnableAgent() {
    (void)enableAgentStep();
}

QString OnboardingSession::title() const {
    return QStringLiteral("Set up ") + QString::fromUtf8(Product::displayName.data(),
                                                         static_cast<qsizetype>(Product::displayName.size()));
}

bool OnboardingSession::serviceManagerStarts() const {
    return operations_.serviceManagerStarts;
}

QString OnboardingSession::agentExplanation() const {
    if (operations_.serviceManagerStarts) {
        return QString::fromStdString(
            "Registers the embedded scheduler agent as a background service (the systemd user service " +
            SMAppServiceAgent::unitName() + ") so approved jobs run reliably in the background.");
    }
    // Said here only, not again in the step's outcome.
    if (schedulerRuns_) {
        return QStringLiteral(
            "Records the embedded scheduler agent in Marnow's own service registry. marnowd runs now, but "
            "this machine has no user service manager, so nothing will start it at your next login: start "
            "marnowd yourself at each login, as the README's set-up says.");
    }
    return QStringLiteral(
        "Records the embedded scheduler agent in Marnow's own service registry. This machine has no user "
        "service manager, so nothing starts marnowd, now or at your next login: start marnowd yourself at "
        "each login, as the README's set-up says.");
}

bool OnboardingSession::schedulerRuns() const {
    return schedulerRuns_;
}

QString OnboardingSession::agentStatusName() const {
    const std::string_view name = word(agentStatus_);
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

QString OnboardingSession::fullDiskAccessName() const {
    const std::string_view raw = rawValue(fullDiskAccess_);
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

QString OnboardingSession::message() const {
    return message_ ? QString::fromStdString(*message_) : QString();
}

bool OnboardingSession::hasMessage() const {
    return message_.has_value();
}

}  // namespace marnow::ui
