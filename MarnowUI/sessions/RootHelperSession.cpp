#include "MarnowUI/sessions/RootHelperSession.hpp"
#include "MarnowUI/sessions/JobEditor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QPromise>
#include <QUuid>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include "MarnowPlatform/helper/HelperRegistrars.hpp"
#include "MarnowPlatform/helper/RootAllowlistStore.hpp"
#include "MarnowPlatform/helper/RootHelperBundle.hpp"
#include "MarnowPlatform/helper/UnixHelperClient.hpp"
#include "MarnowPlatform/keychain/KeychainLedgerKey.hpp"
#include "MarnowPlatform/keychain/LedgerKeyPin.hpp"
#include "MarnowPlatform/launch/SecureLog.hpp"
#include "MarnowUI/model/DisplayText.hpp"
#include "MarnowUI/model/RootHelperTexts.hpp"
#include "MarnowUI/sessions/MainThread.hpp"
#include "core/helper/HelperAnswerText.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace marnow::ui {
namespace {

// The helper's door turned this process away before reading its request:
// forbidden, with no request id (the decision's own checks answer forbidden
// with the id, and say what failed).
bool turnedAway(const HelperResponse& response) {
    return response.error && response.error->code == HelperErrorCode::forbidden && !response.id;
}

// The registrar, made on first use: finding the running bundle and the
// service manager looks at the file system, which the session's task runner
// does, never the GUI thread that opens the session.
class RegistrarOnFirstUse final : public HelperRegistrar {
  public:
    explicit RegistrarOnFirstUse(std::function<std::shared_ptr<HelperRegistrar>()> make)
        : make_(std::move(make)) {}
    HelperStatus status() const override { return made().status(); }
    void registerService() override { made().registerService(); }

  private:
    HelperRegistrar& made() const {
        std::call_once(once_, [this] { registrar_ = make_(); });
        return *registrar_;
    }
    std::function<std::shared_ptr<HelperRegistrar>()> make_;
    mutable std::once_flag once_;
    mutable std::shared_ptr<HelperRegistrar> registrar_;
};

QFuture<void> ready() {
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

QString qText(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
}

template <typename Member>
ValueListModel<RootJobRow>::Role role(const char* name, Member get) {
    return {name, [get](const RootJobRow& row) { return get(row); }};
}

// The root job files of the jobs folder, in label order, each under the
// label it is stored by; files that cannot be read are left out.
std::vector<RootJobFile> rootJobs(const JobStore& store) {
    std::vector<RootJobFile> jobs;
    for (const std::string& label : store.labelsOnDisk()) {
        try {
            JobStore::ReadResult read = store.readWithIdentity(label);
            if (read.job.policy.runAs == RunAs::root) {
                jobs.push_back(RootJobFile{label, std::move(read.job)});
            }
        } catch (...) {
            // Unreadable: shown only as noJobFile when the helper lists it.
        }
    }
    return jobs;
}

// The root job of the label's job file as it stands and the hash of its
// canonical bytes; nothing when the file cannot be read or cannot run as
// root.
std::optional<std::pair<RootJobSpec, std::string>> currentSpec(const JobStore& store,
                                                               const std::string& label) {
    try {
        const JobStore::ReadResult read = store.readWithIdentity(label);
        RootJobSpec spec = RootJobRows::specOf(RootJobFile{label, read.job});
        std::string sha256 = LedgerHash::sha256Hex(spec.canonicalData());
        return std::make_pair(std::move(spec), std::move(sha256));
    } catch (...) {
        return std::nullopt;
    }
}

// Why the helper would refuse a log path of the root job, for the first
// path it would refuse.
std::optional<std::string> logPathProblem(const RootJobSpec& spec) {
    for (const std::string* path : {&spec.stdoutPath, &spec.stderrPath}) {
        if (auto problem = RootHelperSession::logProblem(*path)) {
            return problem;
        }
    }
    return std::nullopt;
}

}  // namespace

// What one refresh reads, on the task runner.
struct RootHelperSession::Snapshot {
    HelperStatus status = HelperStatus::unknown;
    std::optional<std::string> prepProblem;
    std::optional<HelperExchangeResult> listed;
    std::vector<RootJobFile> jobs;
    // The root job of each file that can run as root, and its hash.
    std::map<std::string, std::pair<RootJobSpec, std::string>> specs;
};

RootHelperSession::RootHelperSession(RootHelperSessionDependencies dependencies, RootHelperSessionSeams seams,
                                     QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)), seams_(std::move(seams)) {
    requireMainThread("RootHelperSession::RootHelperSession");
    if (!seams_.tasks) {
        seams_.tasks = TaskRunner::pool();
    }
    if (!seams_.newRequestId) {
        seams_.newRequestId = &RootHelperSession::newRequestId;
    }
    if (!seams_.logPathProblem) {
        seams_.logPathProblem = &logPathProblem;
    }
    rows_ = std::make_unique<ValueListModel<RootJobRow>>(std::vector<ValueListModel<RootJobRow>::Role>{
        role("label", [](const RootJobRow& row) { return QVariant(QString::fromStdString(row.label)); }),
        role("displayLabel",
             [](const RootJobRow& row) {
                 return QVariant(
                     QString::fromStdString(DisplayText::plain(row.label, RootHelperTexts::maxLabelLength)));
             }),
        role("stateWord", [](const RootJobRow& row) { return QVariant(QString::fromUtf8(word(row.state))); }),
        role("stateText",
             [](const RootJobRow& row) { return QVariant(QString::fromStdString(row.stateText())); }),
        role("problem", [](const RootJobRow& row) { return QVariant(qText(row.problem)); }),
        role("detail",
             [](const RootJobRow& row) {
                 return QVariant(
                     QString::fromStdString(row.stateText() + (row.problem ? ": " + *row.problem : "")));
             }),
        role("canApprove", [](const RootJobRow& row) { return QVariant(row.canApprove()); }),
        role("canRevoke", [](const RootJobRow& row) { return QVariant(row.canRevoke()); }),
    });
    rows_->setParent(this);
}

RootHelperSession::~RootHelperSession() = default;

RootHelperPlaces RootHelperPlaces::production() {
    RootHelperPlaces places;
    places.bundle = [] { return RootHelperRegistration::runningBundle(); };
    places.helper = RootHelperPaths::production();
    places.registrar = [](std::optional<std::string> bundle) {
        return HelperRegistrarSettings::production(std::move(bundle));
    };
    places.applications = AdminParentDirectory::macOSApplications();
    return places;
}

std::unique_ptr<RootHelperSession> RootHelperSession::open(
    const std::string& supportDir, SecurityAdminAuthorizationProvider::CredentialPrompt prompt,
    std::function<void()> openLoginItems) {
    return open(supportDir, std::move(prompt), std::move(openLoginItems), RootHelperPlaces::production());
}

std::unique_ptr<RootHelperSession> RootHelperSession::open(
    const std::string& supportDir, SecurityAdminAuthorizationProvider::CredentialPrompt prompt,
    std::function<void()> openLoginItems, RootHelperPlaces places) {
    const auto bundle = places.bundle;
    const auto bundleProblem = [bundle, applications = places.applications] {
        return RootHelperBundle::registrationProblem(bundle(), applications);
    };
    RootHelperSessionDependencies deps{
        std::make_shared<RootHelperRegistration>(
            std::make_shared<RegistrarOnFirstUse>([bundle, registrar = places.registrar] {
                return SMAppServiceHelper::make(registrar(bundle()));
            }),
            [bundle] { return RootHelperRegistration::checkBundle(bundle()); }, std::move(openLoginItems),
            bundleProblem),
        std::make_shared<UnixHelperClient>(places.helper.socketPath, 5.0),
        JobEditor::storeFor(supportDir),
        std::make_shared<SecurityAdminAuthorizationProvider>(std::move(prompt),
                                                             places.helper.authoritySocketPath()),
        std::make_shared<AppleScriptRootBundleProvisioner>(
            []() -> std::optional<std::string> {
                const auto key = KeychainLedgerKey::load(KeychainLedgerKey::installedExecutables());
                return key ? std::optional<std::string>(LedgerKeyPin::fingerprint(*key)) : std::nullopt;
            },
            places.provisioner),
        bundle,
        bundleProblem,
        places.helper.socketPath};
    return std::make_unique<RootHelperSession>(std::move(deps));
}

std::optional<std::string> RootHelperSession::logProblem(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return SecureLog::problem(path, {0});
    }
    // The folders above `folder`'s last part and that folder itself.
    const auto chain = [](const std::string& folder) {
        std::vector<std::string> folders{"/"};
        for (std::size_t at = 1; at <= folder.size(); ++at) {
            if (at == folder.size() || folder[at] == '/') {
                folders.push_back(folder.substr(0, at));
            }
        }
        return folders;
    };
    // The helper's walk looks at each folder of the path as written and
    // opens each of its resolved chain. Where this user may not, only the
    // helper can tell.
    const std::string parent = path.substr(0, path.rfind('/'));
    for (const std::string& folder : chain(parent)) {
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0 && errno == EACCES) {
            return std::nullopt;
        }
    }
    if (char* resolved = ::realpath(parent.empty() ? "/" : parent.c_str(), nullptr)) {
        const std::string real(resolved);
        std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc)
        for (const std::string& folder : chain(real == "/" ? std::string() : real)) {
            if (::access(folder.c_str(), R_OK | X_OK) != 0 && errno == EACCES) {
                return std::nullopt;
            }
        }
    } else if (errno == EACCES) {
        return std::nullopt;
    }
    return SecureLog::problem(path, {0});
}

std::string RootHelperSession::newRequestId() {
    return "app-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

// ---- the C++ face ----

HelperStatus RootHelperSession::statusValue() const {
    return status_;
}

const std::optional<std::string>& RootHelperSession::privilegePrepProblemText() const {
    return privilegePrepProblem_;
}

const std::vector<RootJobRow>& RootHelperSession::rowValues() const {
    return rows_->values();
}

const std::optional<std::string>& RootHelperSession::messageText() const {
    return message_;
}

const std::optional<PendingApproval>& RootHelperSession::pending() const {
    return pending_;
}

QFuture<void> RootHelperSession::refresh() {
    requireMainThread("RootHelperSession::refresh");
    if (refreshing_) {
        // One refresh out at a time: one asked for meanwhile starts when it
        // is over (its answer may predate what the caller just did), and
        // every caller until then waits for that one.
        if (!nextRefresh_) {
            nextRefresh_ = std::make_shared<QPromise<void>>();
            nextRefresh_->start();
        }
        return nextRefresh_->future();
    }
    return startRefresh();
}

QFuture<void> RootHelperSession::startRefresh() {
    // The service manager (systemctl may wait 20 s), the bundle's folders,
    // the helper and the job files are all read on the task runner.
    auto read = [registration = deps_.registration, prep = deps_.bundleNeedsPrivilegePrep,
                 client = deps_.client, store = deps_.store, id = seams_.newRequestId()] {
        Snapshot snapshot;
        try {
            snapshot.status = registration->status();
        } catch (...) {
            snapshot.status = HelperStatus::unknown;
        }
        snapshot.prepProblem = prep ? prep() : std::nullopt;
        snapshot.listed = client
                              ? client->send(HelperRequest(id, HelperVerb::list))
                              : HelperExchangeResult{HelperTransportError::unreachable("no helper client")};
        snapshot.jobs = rootJobs(store);
        for (const RootJobFile& file : snapshot.jobs) {
            try {
                RootJobSpec spec = RootJobRows::specOf(file);
                std::string sha256 = LedgerHash::sha256Hex(spec.canonicalData());
                snapshot.specs.emplace(file.label, std::make_pair(std::move(spec), std::move(sha256)));
            } catch (...) {  // NOLINT(bugprone-empty-catch): its row says why it cannot run as root
            }
        }
        return snapshot;
    };
    QFuture<void> done =
        queuedThen(detached(*seams_.tasks, std::move(read)), this, [this](Snapshot snapshot) {
            refreshing_.reset();
            publish(std::move(snapshot));
            if (nextRefresh_) {
                std::shared_ptr<QPromise<void>> waiting = std::move(nextRefresh_);
                startRefresh().then([waiting] { waiting->finish(); });
            }
        });
    refreshing_ = done;
    return done;
}

void RootHelperSession::publish(Snapshot snapshot) {
    status_ = snapshot.status;
    privilegePrepProblem_ = std::move(snapshot.prepProblem);
    HelperJobEntries entries;
    const HelperResponse* response = snapshot.listed ? snapshot.listed->response() : nullptr;
    reachable_ = response != nullptr && !response->error;
    silence_.reset();
    if (snapshot.listed && snapshot.listed->transportError() != nullptr) {
        HelperAnswerFacts facts;
        facts.socketPath =
            deps_.helperSocketPath.empty() ? std::string("the helper's socket") : deps_.helperSocketPath;
        silence_ = HelperAnswerText::problem(*snapshot.listed, facts);
    }
    // A list is refused only to a process the helper does not accept.
    const bool wasRefused = refused_;
    refused_ = response != nullptr && response->error && response->error->code == HelperErrorCode::forbidden;
    if (response != nullptr && !response->error && response->result) {
        entries = RootJobRows::entriesOf(*response->result);
    }
    if (refused_ && !wasRefused && !busy_) {
        // What an earlier action said of an approval cannot be told now.
        setMessage(std::nullopt);
    }
    specs_ = std::move(snapshot.specs);
    rows_->assignByIdentity(RootJobRows::rows(snapshot.jobs, entries, refused_),
                            [](const RootJobRow& row) { return row.label; });
    Q_EMIT stateChanged();
    Q_EMIT rowsChanged();
}

QFuture<void> RootHelperSession::registerHelper() {
    requireMainThread("RootHelperSession::registerHelper");
    if (!canRegister()) {
        return ready();
    }
    setBusy(true);
    auto registering = detached(*seams_.tasks, [registration = deps_.registration] {
        try {
            return registration->registerHelper();
        } catch (const std::exception& error) {
            return HelperRegistrationOutcome::failed(error.what());
        }
    });
    // Queued: a registration that is over before this is attached still
    // ends after the call has returned.
    return queuedThen(std::move(registering), this,
                      [this](HelperRegistrationOutcome outcome) {
                          setMessage(RootHelperTexts::registrationMessage(outcome));
                          if (outcome == HelperRegistrationOutcome::requiresApproval()) {
                              deps_.registration->openLoginItemsSettings();
                          }
                          return queuedThen(refresh(), this, [this] { setBusy(false); });
                      })
        .unwrap();
}

QFuture<void> RootHelperSession::enableRootJobs() {
    requireMainThread("RootHelperSession::enableRootJobs");
    if (busy_) {
        return ready();
    }
    struct Bundle {
        std::optional<std::string> problem;
        std::optional<std::string> url;
    };
    setBusy(true);
    // The bundle's folders are looked at on the task runner.
    auto looked =
        detached(*seams_.tasks, [prep = deps_.bundleNeedsPrivilegePrep, url = deps_.bundleURLProvider] {
            Bundle bundle;
            bundle.problem = prep ? prep() : std::nullopt;
            if (bundle.problem) {
                bundle.url = url ? url() : std::nullopt;
            }
            return bundle;
        });
    return queuedThen(
               std::move(looked), this,
               [this](Bundle bundle) -> QFuture<void> {
                   setBusy(false);
                   if (!bundle.problem) {
                       return registerHelper();
                   }
                   if (!deps_.provisioner) {
                       setMessage(std::string(RootHelperTexts::noProvisioner));
                       return ready();
                   }
                   if (!bundle.url) {
                       setMessage(std::string(RootHelperTexts::noBundle));
                       return ready();
                   }
                   setBusy(true);
                   auto provisioning = std::make_shared<std::future<std::optional<RootProvisionError>>>(
                       deps_.provisioner->provision(*bundle.url));
                   return queuedThen(detached(*seams_.tasks, [provisioning] { return provisioning->get(); }),
                                     this,
                                     [this](std::optional<RootProvisionError> failure) {
                                         setBusy(false);
                                         if (failure) {
                                             setMessage(RootHelperTexts::provisioningMessage(*failure));
                                             return refresh();
                                         }
                                         return registerHelper();
                                     })
                       .unwrap();
               })
        .unwrap();
}

void RootHelperSession::beginApproval(const QString& label) {
    beginApproval(label.toStdString());
}

void RootHelperSession::beginApproval(const std::string& label) {
    requireMainThread("RootHelperSession::beginApproval");
    const auto& rows = rows_->values();
    const auto found =
        std::find_if(rows.begin(), rows.end(), [&](const RootJobRow& row) { return row.label == label; });
    if (found == rows.end() || !found->canApprove()) {
        return;
    }
    // The root job as the last refresh read it: confirmApproval() checks
    // that the file still holds it before anything is sent.
    const auto current = specs_.find(label);
    if (current == specs_.end()) {
        return;
    }
    PendingApproval next;
    next.row.label = label;
    next.row.state = RootJobRow::State::notApproved;
    next.row.review = RootJobRows::escapedReview(current->second.first.review());
    next.spec = current->second.first;
    next.sha256 = current->second.second;
    if (pending_ == next) {
        return;
    }
    pending_ = std::move(next);
    Q_EMIT pendingChanged();
}

void RootHelperSession::cancelApproval() {
    requireMainThread("RootHelperSession::cancelApproval");
    if (!pending_) {
        return;
    }
    pending_.reset();
    Q_EMIT pendingChanged();
}

QFuture<void> RootHelperSession::confirmApproval() {
    requireMainThread("RootHelperSession::confirmApproval");
    if (!pending_) {
        return ready();
    }
    const PendingApproval approval = std::move(*pending_);
    pending_.reset();
    Q_EMIT pendingChanged();

    struct Checked {
        bool changed = false;
        std::optional<std::string> logProblem;
    };
    setBusy(true);
    // On the task runner: the job file must still hold what the sheet
    // showed, and the helper refuses a log path only once the administrator
    // has said yes, so the same walk here spares the owner a password for
    // nothing.
    auto checked = detached(*seams_.tasks, [store = deps_.store, check = seams_.logPathProblem, approval] {
        Checked result;
        const auto current = currentSpec(store, approval.row.label);
        result.changed = !current || current->second != approval.sha256;
        if (!result.changed) {
            result.logProblem = check(approval.spec);
        }
        return result;
    });
    return queuedThen(std::move(checked), this,
                      [this, approval](Checked result) -> QFuture<void> {
                          if (result.changed) {
                              setMessage(std::string(RootHelperTexts::changedWhileOpen));
                              setBusy(false);
                              return refresh();
                          }
                          if (result.logProblem) {
                              setMessage(RootHelperTexts::logPathRefused(*result.logProblem));
                              setBusy(false);
                              return ready();
                          }
                          return approve(approval);
                      })
        .unwrap();
}

QFuture<void> RootHelperSession::approve(const PendingApproval& approval) {
    HelperRequest begin(seams_.newRequestId(), HelperVerb::begin);
    begin.spec = approval.spec;
    return queuedThen(askNonce(std::move(begin), RootHelperTexts::approvalPrefix), this,
                      [this, approval](std::optional<std::string> nonce) -> QFuture<void> {
                          if (!nonce) {
                              setBusy(false);
                              return ready();
                          }
                          return queuedThen(
                                     authorize(RootHelperTexts::approvalReason(approval.spec.label)), this,
                                     [this, approval,
                                      nonce = *nonce](AdminAuthorizationAnswer answer) -> QFuture<void> {
                                         if (!answer.externalForm) {
                                             setMessage(RootHelperTexts::authorizationRefused(
                                                 RootHelperTexts::approvalPrefix, answer));
                                             setBusy(false);
                                             return ready();
                                         }
                                         const std::string form = *answer.externalForm;
                                         HelperRequest request(seams_.newRequestId(), HelperVerb::approve);
                                         request.authorization = form;
                                         request.specSha256 = approval.sha256;
                                         request.nonce = nonce;
                                         return queuedThen(send(std::move(request)), this,
                                                           [this, form](HelperExchangeResult answered) {
                                                               std::string text;
                                                               if (answered.transportError() != nullptr) {
                                                                   text = RootHelperTexts::approveUnanswered;
                                                               } else if (turnedAway(*answered.response())) {
                                                                   text = RootHelperTexts::notAccepted(
                                                                       RootHelperTexts::approvalPrefix);
                                                               } else if (answered.response()->error) {
                                                                   text = RootHelperTexts::helperRefusal(
                                                                       RootHelperTexts::approvalPrefix,
                                                                       answered.response()->error->message);
                                                               } else {
                                                                   text = RootHelperTexts::approvalResult(
                                                                       answered.response()->result);
                                                               }
                                                               return finishDecision(std::move(text), form);
                                                           })
                                             .unwrap();
                                     })
                              .unwrap();
                      })
        .unwrap();
}

QFuture<void> RootHelperSession::revoke(const std::string& label) {
    requireMainThread("RootHelperSession::revoke");
    if (busy_) {
        return ready();
    }
    const auto& rows = rows_->values();
    const auto found =
        std::find_if(rows.begin(), rows.end(), [&](const RootJobRow& row) { return row.label == label; });
    if (found == rows.end() || !found->canRevoke()) {
        return ready();
    }
    setBusy(true);
    HelperRequest begin(seams_.newRequestId(), HelperVerb::begin);
    begin.label = label;
    return queuedThen(askNonce(std::move(begin), RootHelperTexts::revocationPrefix), this,
                      [this, label](std::optional<std::string> nonce) -> QFuture<void> {
                          if (!nonce) {
                              setBusy(false);
                              return ready();
                          }
                          return queuedThen(
                                     authorize(RootHelperTexts::revocationReason(label)), this,
                                     [this, label,
                                      nonce = *nonce](AdminAuthorizationAnswer answer) -> QFuture<void> {
                                         if (!answer.externalForm) {
                                             setMessage(RootHelperTexts::authorizationRefused(
                                                 RootHelperTexts::revocationPrefix, answer));
                                             setBusy(false);
                                             return ready();
                                         }
                                         const std::string form = *answer.externalForm;
                                         HelperRequest request(seams_.newRequestId(), HelperVerb::revoke);
                                         request.label = label;
                                         request.authorization = form;
                                         request.nonce = nonce;
                                         return queuedThen(send(std::move(request)), this,
                                                           [this, form](HelperExchangeResult answered) {
                                                               std::string text;
                                                               if (answered.transportError() != nullptr) {
                                                                   text = RootHelperTexts::revokeUnanswered;
                                                               } else if (turnedAway(*answered.response())) {
                                                                   text = RootHelperTexts::notAccepted(
                                                                       RootHelperTexts::revocationPrefix);
                                                               } else if (answered.response()->error) {
                                                                   text = RootHelperTexts::helperRefusal(
                                                                       RootHelperTexts::revocationPrefix,
                                                                       answered.response()->error->message);
                                                               } else {
                                                                   text = RootHelperTexts::revoked;
                                                               }
                                                               return finishDecision(std::move(text), form);
                                                           })
                                             .unwrap();
                                     })
                              .unwrap();
                      })
        .unwrap();
}

QFuture<void> RootHelperSession::finishDecision(std::string message, std::string externalForm) {
    setMessage(std::move(message));
    return queuedThen(refresh(), this,
                      [this, externalForm = std::move(externalForm)] {
                          // The release is an exchange with the helper's
                          // authority: on the task runner.
                          auto released =
                              detached(*seams_.tasks, [authorization = deps_.authorization, externalForm] {
                                  if (authorization) {
                                      authorization->release(externalForm);
                                  }
                              });
                          return queuedThen(std::move(released), this, [this] { setBusy(false); });
                      })
        .unwrap();
}

QFuture<HelperExchangeResult> RootHelperSession::send(HelperRequest request) {
    std::shared_ptr<RootHelperClient> client = deps_.client;
    return detached(*seams_.tasks, [client, request = std::move(request)]() -> HelperExchangeResult {
        if (!client) {
            return HelperExchangeResult{HelperTransportError::unreachable("no helper client")};
        }
        return client->send(request);
    });
}

QFuture<std::optional<std::string>> RootHelperSession::askNonce(HelperRequest request,
                                                                std::string_view prefix) {
    // Queued: an answer that is in before this is attached still goes on
    // after the approval or revocation has returned.
    return queuedThen(send(std::move(request)), this,
                      [this, prefix](HelperExchangeResult answered) -> std::optional<std::string> {
                          if (answered.transportError() != nullptr) {
                              setMessage(std::string(RootHelperTexts::beginUnanswered));
                              return std::nullopt;
                          }
                          const HelperResponse& response = *answered.response();
                          if (response.error && response.error->code == HelperErrorCode::forbidden) {
                              // begin is refused as forbidden only to a
                              // process the helper does not accept.
                              setMessage(RootHelperTexts::notAccepted(prefix));
                              return std::nullopt;
                          }
                          if (response.error) {
                              setMessage(RootHelperTexts::helperRefusal(prefix, response.error->message));
                              return std::nullopt;
                          }
                          if (response.result && response.result->ifObject() != nullptr) {
                              const JSONValue* nonce = response.result->find("nonce");
                              if (nonce != nullptr && nonce->isString()) {
                                  return nonce->asString();
                              }
                          }
                          setMessage(RootHelperTexts::noNonce(prefix));
                          return std::nullopt;
                      });
}

QFuture<AdminAuthorizationAnswer> RootHelperSession::authorize(std::string reason) {
    if (!deps_.authorization) {
        QPromise<AdminAuthorizationAnswer> promise;
        promise.start();
        promise.addResult(AdminAuthorizationAnswer::refused(AdminAuthorizationAnswer::Kind::cancelled));
        promise.finish();
        return promise.future();
    }
    auto asked = std::make_shared<std::future<AdminAuthorizationAnswer>>(
        deps_.authorization->answer(std::move(reason), std::string(RootJobAuthorization::right)));
    return detached(*seams_.tasks, [asked]() -> AdminAuthorizationAnswer {
        try {
            AdminAuthorizationAnswer answer = asked->get();
            if (answer.kind == AdminAuthorizationAnswer::Kind::granted && !answer.externalForm) {
                answer.kind = AdminAuthorizationAnswer::Kind::cancelled;
            }
            return answer;
        } catch (...) {
            return AdminAuthorizationAnswer::refused(AdminAuthorizationAnswer::Kind::unavailable);
        }
    });
}

void RootHelperSession::setMessage(std::optional<std::string> text) {
    if (message_ == text) {
        return;
    }
    message_ = std::move(text);
    Q_EMIT messageChanged();
}

void RootHelperSession::setBusy(bool on) {
    if (busy_ == on) {
        return;
    }
    busy_ = on;
    Q_EMIT busyChanged();
    Q_EMIT stateChanged();
}

// ---- the QML face ----

void RootHelperSession::requestRefresh() {
    refresh();
}

void RootHelperSession::requestRegister() {
    registerHelper();
}

void RootHelperSession::requestEnableRootJobs() {
    enableRootJobs();
}

void RootHelperSession::requestConfirmApproval() {
    confirmApproval();
}

void RootHelperSession::requestRevoke(const QString& label) {
    revoke(label.toStdString());
}

QString RootHelperSession::statusWord() const {
    return QString::fromUtf8(word(status_));
}

QString RootHelperSession::statusText() const {
    return QString::fromStdString(RootHelperTexts::statusText(status_, reachable_, refused_, silence_));
}

bool RootHelperSession::statusGood() const {
    return status_ == HelperStatus::enabled && reachable_;
}

bool RootHelperSession::reachable() const {
    return reachable_;
}

QString RootHelperSession::privilegePrepProblem() const {
    return qText(privilegePrepProblem_);
}

QString RootHelperSession::registerTitle() const {
    return QString::fromStdString(RootHelperTexts::registerTitle(status_));
}

bool RootHelperSession::canRegister() const {
    return status_ != HelperStatus::enabled && !busy_;
}

bool RootHelperSession::needsPrivilegeUpgrade() const {
    return privilegePrepProblem_.has_value() && deps_.provisioner != nullptr &&
           status_ != HelperStatus::enabled;
}

ValueListModelBase* RootHelperSession::rowsModel() const {
    return rows_.get();
}

QString RootHelperSession::message() const {
    return qText(message_);
}

bool RootHelperSession::busy() const {
    return busy_;
}

bool RootHelperSession::hasPending() const {
    return pending_.has_value();
}

QString RootHelperSession::pendingLabel() const {
    return pending_ ? QString::fromStdString(pending_->row.label) : QString();
}

QStringList RootHelperSession::pendingReview() const {
    QStringList lines;
    if (pending_) {
        for (const auto& line : pending_->row.review) {
            lines.append(QString::fromStdString(line));
        }
    }
    return lines;
}

}  // namespace marnow::ui
