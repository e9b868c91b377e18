#include "MarnowUI/sessions/JobEditor.hpp"

#include <QPromise>

#include "MarnowUI/model/DisplayText.hpp"
#include "MarnowUI/model/LedgerSetup.hpp"
#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/MainThread.hpp"
#include "MarnowUI/sessions/ReadyFuture.hpp"
#include "cli/CtlSchedule.hpp"
#include "core/settings/RunnerSettings.hpp"

namespace marnow::ui {
namespace {

QFuture<EditResult> failed(std::string message, bool conflict = false) {
    return readyFuture<EditResult>(JobEditFailure{std::move(message), conflict});
}

// Where the daemon moved a waiting job file aside, when its answer says.
std::optional<std::string> setAsideIn(const IPCResponse& response) {
    const JSONValue* path = response.result ? response.result->find("setAside") : nullptr;
    return path != nullptr && path->isString() ? std::optional<std::string>(path->asString()) : std::nullopt;
}

// The daemon's own line for a switch, when its answer has one.
std::optional<std::string> messageIn(const IPCResponse& response) {
    const JSONValue* message = response.result ? response.result->find("message") : nullptr;
    return message != nullptr && message->isString()
               ? std::optional<std::string>(DisplayText::plain(message->asString(), 500))
               : std::nullopt;
}

AppliedEdit switched(const IPCResponse& response) {
    return AppliedEdit{ReloadOutcome::reloaded, false, false, setAsideIn(response), messageIn(response)};
}

// A scheduler that took the request and gave no answer may still carry the
// switch out: nothing is written over it.
std::string notAnswered(bool off, const std::string& transport) {
    const std::string way = off ? "off" : "on";
    return DisplayText::plain("the scheduler did not answer (" + transport +
                                  "), so the job was not switched " + way +
                                  " and nothing was written; it may still switch it " + way +
                                  " once it answers, and the list then shows it",
                              400);
}

// What the approval sheet says first when the app writes a switch itself.
std::string writtenByTheApp(const std::string& label, bool off) {
    return "The scheduler is not running, so it cannot switch " + ApprovalText::shownLabel(label) +
           (off ? " off" : " on") +
           ": Marnow writes the job file itself, and your password approves that one change.";
}

}  // namespace

JobEditor::JobEditor(JobStore store, std::shared_ptr<const JobControlClient> client,
                     std::shared_ptr<Sleep> sleep, QObject* parent, std::shared_ptr<TaskRunner> writes)
    : QObject(parent),
      store_(std::move(store)),
      client_(std::move(client)),
      sleep_(std::move(sleep)),
      writes_(writes ? std::move(writes) : TaskRunner::files()) {}

JobStore JobEditor::storeFor(std::string supportDir, JobStore::Seams seams) {
    constexpr double secondsPerDay = 86400;
    return JobStore(std::move(supportDir),
                    static_cast<double>(RunnerSettings::defaults().trashRetentionDays) * secondsPerDay, {},
                    {}, std::move(seams));
}

JobStore::ReadResult JobEditor::read(std::string_view label) const {
    try {
        return store_.readWithIdentity(label);
    } catch (const JobStoreError& error) {
        throw JobEditFailure{jobStoreErrorDisplayText(error), false};
    }
}

QFuture<JobEditor::ReadOutcome> JobEditor::readDetached(const std::string& label) const {
    return detached(*writes_, [store = store_, label]() -> ReadOutcome {
        try {
            return store.readWithIdentity(label);
        } catch (const JobStoreError& error) {
            return JobEditFailure{jobStoreErrorDisplayText(error), false};
        }
    });
}

QFuture<EditResult> JobEditor::afterRead(
    const std::string& label, const std::optional<FileIdentity>& baseline,
    std::function<QFuture<EditResult>(const JobStore::ReadResult&)> edit) {
    return queuedThen(
               readDetached(label), this,
               [this, label, baseline, edit = std::move(edit)](ReadOutcome read) -> QFuture<EditResult> {
                   if (auto* failure = std::get_if<JobEditFailure>(&read)) {
                       return readyFuture<EditResult>(*failure);
                   }
                   const JobStore::ReadResult& current = std::get<JobStore::ReadResult>(read);
                   if (auto conflict = baselineFailure(label, baseline, current.identity)) {
                       return readyFuture<EditResult>(*conflict);
                   }
                   return edit(current);
               })
        .unwrap();
}

std::optional<JobEditFailure> JobEditor::baselineFailure(const std::string& label,
                                                         const std::optional<FileIdentity>& baseline,
                                                         const FileIdentity& now) const {
    if (!baseline || *baseline == now) {
        return std::nullopt;
    }
    return JobEditFailure{
        DisplayText::plain(label + ": the job file changed since you were asked; review it and choose again; "
                                   "nothing was written",
                           300),
        true};
}

QFuture<EditResult> JobEditor::apply(const ScheduleEdit& edit, const std::string& label,
                                     const std::optional<FileIdentity>& baseline) {
    requireMainThread("JobEditor::apply");
    return afterRead(label, baseline, [this, edit, label](const JobStore::ReadResult& current) {
        JobDefinition edited = current.job;
        CtlSchedule::apply(edit, edited);
        const bool changed = !(edited == current.job);
        if (std::holds_alternative<ScheduleOff>(edit) && current.job.enabled) {
            // Switching an enabled job off: a running daemon does it and records it.
            return switchThroughDaemon(IPCVerb::disable, label, edited, current.identity, changed);
        }
        if (std::holds_alternative<ScheduleOn>(edit) && !current.job.enabled) {
            // And on again, keeping the approval: nobody needs to be asked.
            return switchThroughDaemon(IPCVerb::enable, label, edited, current.identity, changed);
        }
        return writeAndReload(edited, current.identity, changed);
    });
}

QFuture<EditResult> JobEditor::switchThroughDaemon(IPCVerb verb, const std::string& label,
                                                   const JobDefinition& edited, const FileIdentity& identity,
                                                   bool changed) {
    const std::string path = store_.path(label);
    const bool off = verb == IPCVerb::disable;
    return queuedThen(sendRequest(verb, label), this,
                      [this, label, edited, identity, changed, path,
                       off](CtlSendResult answer) -> QFuture<EditResult> {
                          if (const auto* transport = std::get_if<CtlTransportError>(&answer)) {
                              if (transport->kind == CtlTransportError::Kind::protocolViolation) {
                                  return failed(DisplayText::plain(transport->text, 200));
                              }
                              if (transport->connected) {
                                  return failed(notAnswered(off, transport->text));
                              }
                              // Nobody owns the socket: no scheduler runs, and the
                              // file is all there is to switch.
                              QFuture<EditResult> written =
                                  writeAndReload(edited, identity, changed, writtenByTheApp(label, off));
                              return off ? offUnlessAlreadyOff(label, std::move(written)) : written;
                          }
                          const IPCResponse& response = std::get<IPCResponse>(answer);
                          if (!response.error) {
                              return readyFuture<EditResult>(switched(response));
                          }
                          switch (response.error->code()) {
                              case IPCErrorCode::unknownLabel:
                                  return writeAndReload(edited, identity, changed);
                              case IPCErrorCode::invalidState:
                                  return failed(DisplayText::plain(
                                      response.error->message() + " (file: " + path + ")", 500));
                              default:
                                  return failed(DisplayText::plain(response.error->message(), 400));
                          }
                      })
        .unwrap();
}

QFuture<EditResult> JobEditor::offUnlessAlreadyOff(const std::string& label, QFuture<EditResult> written) {
    return queuedThen(
               std::move(written), this,
               [this, label](const EditResult& result) -> QFuture<EditResult> {
                   const auto* failure = std::get_if<JobEditFailure>(&result);
                   if (failure == nullptr || !failure->isConflict) {
                       return readyFuture(result);
                   }
                   return queuedThen(readDetached(label), this, [label, result](const ReadOutcome& now) {
                       const auto* read = std::get_if<JobStore::ReadResult>(&now);
                       if (read == nullptr || read->job.enabled) {
                           return result;
                       }
                       return EditResult(AppliedEdit{
                           ReloadOutcome::reloaded, false, false, std::nullopt,
                           DisplayText::plain(label +
                                                  " is off already: its file was switched off while you "
                                                  "were asked (the scheduler answered after all); nothing "
                                                  "more was written",
                                              400)});
                   });
               })
        .unwrap();
}

QFuture<EditResult> JobEditor::switchOffThroughDaemon(const std::string& label) {
    requireMainThread("JobEditor::switchOffThroughDaemon");
    const std::string path = store_.path(label);
    return queuedThen(sendRequest(IPCVerb::disable, label), this, [path](CtlSendResult answer) -> EditResult {
        if (const auto* transport = std::get_if<CtlTransportError>(&answer)) {
            if (transport->kind == CtlTransportError::Kind::unreachable && transport->connected) {
                return JobEditFailure{notAnswered(true, transport->text), false};
            }
            if (transport->kind == CtlTransportError::Kind::unreachable) {
                return JobEditFailure{
                    DisplayText::plain("the scheduler is not running (" + transport->text +
                                           "), so nothing runs this job now; its file is not the approved "
                                           "version and does not run when the scheduler starts either; "
                                           "nothing was written",
                                       400),
                    false};
            }
            return JobEditFailure{DisplayText::plain(transport->text, 200), false};
        }
        const IPCResponse& response = std::get<IPCResponse>(answer);
        if (!response.error) {
            return switched(response);
        }
        if (response.error->code() == IPCErrorCode::invalidState) {
            return JobEditFailure{
                DisplayText::plain(response.error->message() + " (file: " + path + ")", 500), false};
        }
        return JobEditFailure{DisplayText::plain(response.error->message(), 400), false};
    });
}

QFuture<EditResult> JobEditor::applyTriggers(const Triggers& triggers, const std::string& label,
                                             const FileIdentity& baseline) {
    requireMainThread("JobEditor::applyTriggers");
    return afterRead(label, baseline, [this, triggers](const JobStore::ReadResult& current) {
        JobDefinition edited = current.job;
        edited.triggers = triggers;
        return writeAndReload(edited, current.identity, !(edited == current.job));
    });
}

QFuture<EditResult> JobEditor::applyArgument(const std::string& text, std::int64_t index,
                                             const std::string& label, const FileIdentity& baseline) {
    requireMainThread("JobEditor::applyArgument");
    return afterRead(
        label, baseline,
        [this, text, index, label](const JobStore::ReadResult& current) -> QFuture<EditResult> {
            if (index < 0 || index >= static_cast<std::int64_t>(current.job.argv.size())) {
                return failed(DisplayText::plain(
                    label + ": the job has no argv[" + std::to_string(index) + "]; nothing was written",
                    300));
            }
            JobDefinition edited = current.job;
            edited.argv[static_cast<std::size_t>(index)] = text;
            return writeAndReload(edited, current.identity, !(edited == current.job));
        });
}

QFuture<EditResult> JobEditor::writeAndReload(const JobDefinition& job, const FileIdentity& expecting,
                                              bool changed, const std::string& why) {
    if (changed && approvals_) {
        return writeApproved(job, expecting, why);
    }
    // The write waits for the ledger's lock and syncs: on the task runner.
    auto written = detached(*writes_, [store = store_, job, expecting]() -> std::optional<JobEditFailure> {
        try {
            store.replace(job, expecting);
        } catch (const JobStoreError& error) {
            return jobEditFailure(error);
        }
        return std::nullopt;
    });
    return queuedThen(std::move(written), this,
                      [this, changed](std::optional<JobEditFailure> failure) -> QFuture<EditResult> {
                          if (failure) {
                              return readyFuture<EditResult>(*failure);
                          }
                          return queuedThen(requestReload(), this,
                                            [changed](ReloadOutcome outcome) -> EditResult {
                                                return AppliedEdit{outcome, changed, false};
                                            });
                      })
        .unwrap();
}

QFuture<EditResult> JobEditor::writeApproved(const JobDefinition& job, const FileIdentity& expecting,
                                             const std::string& why) {
    std::string bytes;
    try {
        bytes = store_.bytesFor(job);
    } catch (const JobStoreError& error) {
        return readyFuture<EditResult>(jobEditFailure(error));
    }
    QFuture<ApprovalAnswer> answer = askWhenRecordable(
        ApprovalRequest{ApprovalText::Subject::edit, job.label, std::move(bytes), false, why});
    return queuedThen(answer, this,
                      [this, job, expecting](const ApprovalAnswer& approval) -> QFuture<EditResult> {
                          if (!approval.approved()) {
                              return failed(approval.text);
                          }
                          // Written and recorded under the ledger's lock (up
                          // to 10 s of waiting, then syncs): on the task
                          // runner.
                          return recorded([store = store_, job, expecting, sha256 = approval.sha256] {
                              store.replaceApproved(job, expecting, sha256);
                          });
                      })
        .unwrap();
}

QFuture<ApprovalAnswer> JobEditor::askWhenRecordable(ApprovalRequest request) {
    QFuture<std::optional<std::string>> check =
        detached(*writes_, [ledger = store_.ledger()] { return LedgerSetup::whyCannotRecord(ledger); });
    return queuedThen(
               check, this,
               [this, request = std::move(request)](
                   const std::optional<std::string>& why) mutable -> QFuture<ApprovalAnswer> {
                   if (why) {
                       return readyFuture(ApprovalAnswer{
                           ApprovalAnswer::Kind::refused, {}, ApprovalText::refusal(request.subject, *why)});
                   }
                   if (!approvals_) {
                       return readyFuture(ApprovalAnswer{
                           ApprovalAnswer::Kind::cancelled, {}, ApprovalText::cancelled(request.subject)});
                   }
                   return approvals_->ask(std::move(request));
               })
        .unwrap();
}

QFuture<EditResult> JobEditor::approveAsRead(const std::string& label, bool replacesApproved) {
    requireMainThread("JobEditor::approveAsRead");
    if (!approvals_) {
        return failed(
            DisplayText::plain(label + ": there is no window to approve it in; nothing was approved", 300));
    }
    using Read = std::variant<JobStore::BytesRead, JobEditFailure>;
    auto read = detached(*writes_, [store = store_, label]() -> Read {
        try {
            return store.readBytesWithIdentity(label);
        } catch (const JobStoreError& error) {
            return jobEditFailure(error);
        }
    });
    return queuedThen(
               std::move(read), this,
               [this, label, replacesApproved](Read bytesRead) -> QFuture<EditResult> {
                   if (auto* failure = std::get_if<JobEditFailure>(&bytesRead)) {
                       return readyFuture<EditResult>(*failure);
                   }
                   auto& onDisk = std::get<JobStore::BytesRead>(bytesRead);
                   if (!approvals_) {
                       return failed(DisplayText::plain(
                           label + ": there is no window to approve it in; nothing was approved", 300));
                   }
                   QFuture<ApprovalAnswer> answer = askWhenRecordable(ApprovalRequest{
                       ApprovalText::Subject::onDisk, label, std::move(onDisk.bytes), replacesApproved});
                   return queuedThen(
                              answer, this,
                              [this, label, identity = onDisk.identity](
                                  const ApprovalAnswer& approval) -> QFuture<EditResult> {
                                  if (!approval.approved()) {
                                      return failed(approval.text);
                                  }
                                  if (approval.sha256 != identity.sha256) {
                                      return failed(DisplayText::plain(
                                          label + ": the bytes approved are not those read; nothing was "
                                                  "approved",
                                          300));
                                  }
                                  return recorded([store = store_, label, identity] {
                                      store.approveAsRead(label, identity);
                                  });
                              })
                       .unwrap();
               })
        .unwrap();
}

QFuture<EditResult> JobEditor::recorded(std::function<void()> write) {
    auto done = detached(*writes_, [write = std::move(write)]() -> std::optional<JobEditFailure> {
        try {
            write();
        } catch (const JobStoreError& error) {
            return jobEditFailure(error);
        }
        return std::nullopt;
    });
    return queuedThen(std::move(done), this,
                      [this](std::optional<JobEditFailure> failure) -> QFuture<EditResult> {
                          if (failure) {
                              return readyFuture<EditResult>(*failure);
                          }
                          return reloaded(true);
                      })
        .unwrap();
}

QFuture<EditResult> JobEditor::reloaded(bool approved) {
    return queuedThen(requestReload(), this, [approved](ReloadOutcome outcome) -> EditResult {
        return AppliedEdit{outcome, false, approved};
    });
}

void JobEditor::setApprovals(OwnerApprovals* approvals) {
    requireMainThread("JobEditor::setApprovals");
    approvals_ = approvals;
}

OwnerApprovals* JobEditor::approvals() const {
    return approvals_.data();
}

QFuture<ReloadOutcome> JobEditor::requestReload() {
    requireMainThread("JobEditor::requestReload");
    return reloadAttempt(true);
}

QFuture<ReloadOutcome> JobEditor::reloadAttempt(bool retryAllowed) {
    return queuedThen(sendRequest(IPCVerb::reload, std::nullopt), this,
                      [this, retryAllowed](CtlSendResult answer) -> QFuture<ReloadOutcome> {
                          if (const auto* transport = std::get_if<CtlTransportError>(&answer)) {
                              return readyFuture(transport->kind == CtlTransportError::Kind::unreachable
                                                     ? ReloadOutcome::daemonUnreachable
                                                     : ReloadOutcome::failed);
                          }
                          const IPCResponse& response = std::get<IPCResponse>(answer);
                          if (response.error) {
                              if (response.error->code() != IPCErrorCode::rateLimited) {
                                  return readyFuture(ReloadOutcome::failed);
                              }
                              if (!retryAllowed) {
                                  return readyFuture(ReloadOutcome::rateLimited);
                              }
                              return queuedThen(sleep_->after(rateLimitedRetrySeconds), this,
                                                [this] { return reloadAttempt(false); })
                                  .unwrap();
                          }
                          if (response.result) {
                              const auto* object = response.result->ifObject();
                              if (object != nullptr && !object->empty()) {
                                  const JSONValue* settings = response.result->find("settings");
                                  if (settings != nullptr && settings->isString() &&
                                      settings->asString() == "kept") {
                                      return readyFuture(ReloadOutcome::settingsKept);
                                  }
                              }
                          }
                          return readyFuture(ReloadOutcome::reloaded);
                      })
        .unwrap();
}

const JobStore& JobEditor::store() const {
    requireMainThread("JobEditor::store");
    return store_;
}

std::int64_t JobEditor::counter() const {
    requireMainThread("JobEditor::counter");
    return counter_;
}

QFuture<CtlSendResult> JobEditor::sendRequest(IPCVerb verb, const std::optional<std::string>& label) {
    ++counter_;
    IPCRequest request;
    request.id = appRequestIdPrefix() + "-" + std::to_string(counter_);
    request.verb = verb;
    request.label = label;
    request.kill = false;
    request.force = false;
    request.stream = IPCLogStream::stdOut;
    request.lines = 50;
    return client_->send(request);
}

}  // namespace marnow::ui
