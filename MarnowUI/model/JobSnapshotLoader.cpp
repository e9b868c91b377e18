#include "MarnowUI/model/JobSnapshotLoader.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "MarnowUI/model/DisplayText.hpp"
#include "MarnowUI/model/JobEditTexts.hpp"
#include "cli/CtlFormat.hpp"
#include "core/ipc/IPCCodec.hpp"

namespace marnow::ui {
namespace {

template <typename T>
const T* member(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    if (value == nullptr) {
        return nullptr;
    }
    if constexpr (std::is_same_v<T, bool>) {
        return value->ifBool();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return value->ifInt();
    } else {
        return value->ifString();
    }
}

template <typename T>
std::optional<T> optionalMember(const JSONValue& object, std::string_view key) {
    const T* value = member<T>(object, key);
    return value != nullptr ? std::optional<T>(*value) : std::nullopt;
}

std::optional<Date> dateMember(const JSONValue& object, std::string_view key) {
    const std::int64_t* value = member<std::int64_t>(object, key);
    return value != nullptr ? std::optional<Date>(Date(static_cast<double>(*value))) : std::nullopt;
}

std::chrono::system_clock::time_point timePoint(Date date) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(date.secondsSince1970())));
}

}  // namespace

std::optional<JobSnapshotLoader::Daemon> JobSnapshotLoader::Daemon::decode(const JSONValue& value) {
    if (!value.isObject()) {
        return std::nullopt;
    }
    const std::string* label = member<std::string>(value, "label");
    if (label == nullptr) {
        return std::nullopt;
    }
    Daemon entry;
    entry.label = *label;
    entry.enabled = optionalMember<bool>(value, "enabled").value_or(false);
    entry.runnable = optionalMember<bool>(value, "runnable").value_or(false);
    entry.phase = optionalMember<std::string>(value, "phase").value_or("?");
    entry.pid = optionalMember<std::int64_t>(value, "pid");
    entry.nextDue = optionalMember<std::int64_t>(value, "nextDue");
    entry.invalid = optionalMember<bool>(value, "invalid").value_or(false);
    entry.gate = optionalMember<std::string>(value, "gate");
    entry.keepNative = optionalMember<std::string>(value, "keepNative");
    if (const JSONValue* lastExit = value.find("lastExit"); lastExit != nullptr && lastExit->isObject()) {
        if (const std::string* kind = member<std::string>(*lastExit, "kind"); kind != nullptr) {
            entry.lastExit = LastExit{*kind, optionalMember<std::int64_t>(*lastExit, "code"),
                                      optionalMember<std::int64_t>(*lastExit, "at")};
        }
    }
    entry.lastStart = dateMember(value, "lastStart");
    entry.scheduleAnchor = dateMember(value, "scheduleAnchor");
    entry.waitsForApproval = optionalMember<bool>(value, "waitsForApproval").value_or(false);
    entry.deferred = optionalMember<bool>(value, "deferred").value_or(false);
    entry.deferKind = optionalMember<std::string>(value, "deferKind");
    entry.startsAt = optionalMember<std::int64_t>(value, "startsAt");
    entry.lastSkip = optionalMember<std::string>(value, "lastSkip");
    entry.skipCount = optionalMember<std::int64_t>(value, "skipCount").value_or(0);
    entry.lastSkipCount = optionalMember<std::int64_t>(value, "lastSkipCount");
    entry.runsAsRoot = optionalMember<bool>(value, "runsAsRoot").value_or(false);
    entry.waitNote = CtlFormat::waitText(value);
    if (const std::string* keepAlive = member<std::string>(value, "keepAlive")) {
        const std::optional<std::int64_t> interval = optionalMember<std::int64_t>(value, "interval");
        const std::int64_t calendar = optionalMember<std::int64_t>(value, "calendarEntries").value_or(0);
        if (*keepAlive == "always") {
            entry.schedule = ScheduleMode::continuous();
        } else if (interval) {
            entry.schedule = ScheduleMode::interval(*interval);
        } else if (const std::optional<std::string> entries = CtlFormat::calendarCountText(calendar)) {
            entry.schedule = ScheduleMode::calendar(*entries, 0);
        } else if (*keepAlive != "never") {
            entry.schedule =
                ScheduleMode::conditional("keep alive (" + DisplayText::plain(*keepAlive, 20) + ")");
        } else if (optionalMember<bool>(value, "keepAliveConditions").value_or(false)) {
            entry.schedule = ScheduleMode::conditional("while conditions hold");
        } else {
            entry.schedule = ScheduleMode::manual();
        }
    }
    return entry;
}

bool JobSnapshotLoader::Daemon::LastExit::failed() const {
    if (kind == "status") {
        return code && *code != 0;
    }
    return kind != "unknown" && kind != "replaced";
}

std::vector<std::string> JobSnapshotLoader::waitingLabels(const CtlSendResult& list) {
    std::vector<std::string> labels;
    const auto* answer = std::get_if<IPCResponse>(&list);
    if (answer == nullptr || answer->error || !answer->result || !answer->result->isArray()) {
        return labels;
    }
    for (const JSONValue& element : answer->result->asArray()) {
        const std::optional<Daemon> entry = Daemon::decode(element);
        if (entry && entry->waitsForApproval && IPCCodec::isValidLabel(entry->label) &&
            std::find(labels.begin(), labels.end(), entry->label) == labels.end()) {
            labels.push_back(entry->label);
        }
    }
    return labels;
}

CtlSendResult JobSnapshotLoader::withStatuses(CtlSendResult list,
                                              const std::vector<CtlSendResult>& statuses) {
    auto* answer = std::get_if<IPCResponse>(&list);
    if (answer == nullptr || answer->error || !answer->result || !answer->result->isArray()) {
        return list;
    }
    std::map<std::string, const JSONValue*, std::less<>> results;
    for (const CtlSendResult& status : statuses) {
        const auto* response = std::get_if<IPCResponse>(&status);
        if (response == nullptr || response->error || !response->result || !response->result->isObject()) {
            continue;
        }
        if (const std::string* label = member<std::string>(*response->result, "label")) {
            results[*label] = &*response->result;
        }
    }
    for (JSONValue& element : answer->result->asArray()) {
        const std::string* label = element.isObject() ? member<std::string>(element, "label") : nullptr;
        if (label == nullptr) {
            continue;
        }
        if (const auto found = results.find(*label); found != results.end()) {
            element = *found->second;
        }
    }
    return list;
}

JobSnapshot JobSnapshotLoader::load(const CtlSendResult& response, const JobStore& store,
                                    const JobNotes& notes, Date now,
                                    const std::optional<PendingChange>& pending,
                                    const date::time_zone* timeZone) {
    JobSnapshot snapshot;

    // 1. The daemon's answer.
    std::map<std::string, Daemon, std::less<>> entries;
    if (const auto* answer = std::get_if<IPCResponse>(&response);
        answer != nullptr && !answer->error && answer->result && answer->result->isArray()) {
        snapshot.reachable = true;
        for (const JSONValue& element : answer->result->asArray()) {
            std::optional<Daemon> entry = Daemon::decode(element);
            if (entry && IPCCodec::isValidLabel(entry->label)) {
                std::string label = entry->label;
                entries.insert_or_assign(std::move(label), std::move(*entry));
            }
        }
    }
    if (const auto* failure = std::get_if<CtlTransportError>(&response)) {
        snapshot.silent = failure->kind == CtlTransportError::Kind::unreachable && failure->connected;
    } else if (const auto* answer = std::get_if<IPCResponse>(&response); answer != nullptr && answer->error) {
        const IPCErrorCode code = answer->error->code();
        snapshot.silent = code == IPCErrorCode::busy || code == IPCErrorCode::timeout;
    }

    // 2. and 3. The labels of both, in byte order.
    std::set<std::string, std::less<>> labels;
    for (const auto& [label, entry] : entries) {
        labels.insert(label);
    }
    for (std::string& label : store.labelsOnDisk()) {
        if (IPCCodec::isValidLabel(label)) {
            labels.insert(std::move(label));
        }
    }

    // 4. The rows, against the ledger as it is now.
    const HashLedger::LoadResult ledger = store.ledger().read();
    snapshot.rows.reserve(labels.size());
    for (const std::string& label : labels) {
        const auto found = entries.find(label);
        const std::optional<Daemon> entry =
            found != entries.end() ? std::optional<Daemon>(found->second) : std::nullopt;
        snapshot.rows.push_back(
            makeRow(label, entry, store, notes, now, snapshot.reachable, ledger.ifOk(), timeZone));
    }

    // 5. The pending change's file.
    if (pending) {
        try {
            snapshot.pendingStale = !(store.readWithIdentity(pending->label).identity == pending->baseline);
        } catch (...) {
            snapshot.pendingStale = true;
        }
    }
    return snapshot;
}

JobRow JobSnapshotLoader::makeRow(const std::string& label, const std::optional<Daemon>& daemon,
                                  const JobStore& store, const JobNotes& notes, Date now, bool reachable,
                                  const HashLedger* ledger, const date::time_zone* timeZone) {
    JobRow row;
    row.label = label;
    const CtlClock clock(timePoint(now), timeZone);

    // 1. to 3. The file, its problem and its approval.
    std::optional<JobStore::ReadResult> read;
    std::optional<std::string> problem;
    try {
        read = store.readWithIdentity(label);
    } catch (const JobStoreError& error) {
        problem = jobStoreErrorDisplayText(error);
    } catch (const std::exception& error) {
        problem = error.what();
    }
    if (read) {
        for (const ValidationIssue& issue : read->job.validate()) {
            if (issue.severity == ValidationIssue::Severity::error) {
                problem = issue.path + ": " + issue.message;
                break;
            }
        }
        if (!problem && ledger != nullptr && !ledger->approvesSha256(label, read->identity.sha256)) {
            row.awaitsApproval = true;
            row.replacesApproved = ledger->jobs.find(label) != ledger->jobs.end();
        }
    }
    // The daemon flags a waiting file too; that is no rejection.
    if (!problem && !row.awaitsApproval && daemon && daemon->invalid && !daemon->waitsForApproval) {
        problem = "the daemon rejected this job file";
    }
    const Waiting waiting = !row.awaitsApproval    ? Waiting::none
                            : row.replacesApproved ? Waiting::change
                                                   : Waiting::newFile;

    // 4. to 8. While a changed file waits, the row shows the version that runs.
    const JobNote* note = notes.find(label);
    const ScheduleMode fileMode = read ? ScheduleMode::of(read->job.triggers) : ScheduleMode::manual();
    const bool showsApproved = waiting == Waiting::change && daemon && daemon->schedule;
    row.mode = showsApproved ? *daemon->schedule : fileMode;
    row.enabled = daemon ? daemon->enabled : (read && read->job.enabled);
    JobRowTexts::Frequency frequency = JobRowTexts::frequency(row.mode);
    row.frequencyText = std::move(frequency.text);
    row.stepIndex = frequency.stepIndex;
    row.offStep = frequency.offStep;
    Status state = status(daemon, row.enabled, problem.has_value(), reachable, waiting);
    row.status = std::move(state.text);
    row.statusKind = state.kind;

    // 9. to 11. The texts.
    if (note != nullptr) {
        row.note = JobRowTexts::line(*note);
        row.noteDetail = JobRowTexts::detail(*note);
    } else {
        // What waits for approval and the problem are the row's reason,
        // shown whole under the note: the note does not say it again.
        if (problem) {
            row.note = "The job file is not valid.";
        } else if (read) {
            row.note = DisplayText::plain(read->job.notes, 300);
        }
        row.noteDetail = row.note;
    }
    row.name = DisplayText::plain(label, 80);
    row.title = JobRowTexts::title(label, note);

    std::string detail;
    if (waiting == Waiting::newFile) {
        detail = "a new job file waits for your approval: it does not run until you approve it";
    } else if (waiting == Waiting::change) {
        detail =
            "a changed job file waits for your approval: the approved version keeps running until you "
            "approve this change";
        if (daemon) {
            detail += " (now " + status(daemon, row.enabled, false, reachable).text + ")";
        }
        if (showsApproved) {
            detail += "; the change: " + JobRowTexts::frequency(fileMode).text;
        }
    } else if (daemon && !daemon->waitNote.empty()) {
        detail = daemon->waitNote;
        if (daemon->startsAt && !daemon->deferred) {
            detail += ", starts " + CtlFormat::relative(*daemon->startsAt, clock);
        }
    } else if (daemon && daemon->lastSkip) {
        detail = "last start skipped: " + *daemon->lastSkip;
        // The repeats of this reason; a daemon that does not count them
        // apart gives all skips.
        const std::int64_t repeats = daemon->lastSkipCount.value_or(daemon->skipCount);
        if (repeats > 1) {
            detail += " (x" + std::to_string(repeats) + ")";
        }
    } else if (daemon && daemon->phase == "idle" && daemon->lastExit && daemon->lastExit->kind == "unknown") {
        // As `marnowctl status` says it: nobody saw the last run end.
        if (daemon->runsAsRoot && daemon->lastExit->at) {
            detail = "last exit unknown: started by the helper " +
                     CtlFormat::relative(*daemon->lastExit->at, clock);
        } else {
            detail = "last exit unknown: the daemon did not see the last run end";
        }
    }
    row.statusDetail = DisplayText::plain(detail, 400);

    // 12. to 15.
    row.nextRun = "-";
    if (row.enabled && daemon && daemon->nextDue) {
        row.nextRun = CtlFormat::relative(*daemon->nextDue, clock);
    }
    row.isRunning = daemon && (daemon->pid.has_value() || daemon->phase == "running");
    row.editable = read && !problem && !row.awaitsApproval && !(daemon && daemon->keepNative);
    // The owner's off switch works on every row that is on: a file the app
    // may not write (it waits for approval, or is not valid) is switched
    // off by the daemon, which sets it aside or, never approved, switches it
    // off in place.
    row.offSwitchable =
        row.enabled && !(daemon && daemon->keepNative) && (waiting != Waiting::none || problem.has_value());
    if (problem) {
        row.problem = DisplayText::plain(*problem, 300);
    }
    if (daemon) {
        row.lastStart = daemon->lastStart;
        row.scheduleAnchor = daemon->scheduleAnchor;
    }
    row.revision = 0;
    return row;
}

JobSnapshotLoader::Status JobSnapshotLoader::status(const std::optional<Daemon>& daemon, bool enabled,
                                                    bool hasProblem, bool reachable, Waiting waiting) {
    if (hasProblem) {
        return {"invalid", StatusKind::error};
    }
    if (waiting == Waiting::newFile) {
        return {"not approved", StatusKind::approval};
    }
    if (waiting == Waiting::change) {
        return {"change waits", StatusKind::approval};
    }
    if (!daemon) {
        if (reachable) {
            return {enabled ? "not loaded" : "off", StatusKind::neutral};
        }
        return {enabled ? "enabled" : "off", StatusKind::neutral};
    }
    if (daemon->keepNative) {
        return {"native", StatusKind::neutral};
    }
    if (!enabled) {
        return {"off", StatusKind::neutral};
    }
    if (daemon->gate) {
        return {"held", StatusKind::warning};
    }
    if (!daemon->runnable) {
        return {"stopped", StatusKind::warning};
    }
    const std::string& phase = daemon->phase;
    if (phase == "running") {
        return {"running", StatusKind::good};
    }
    if (phase == "crashLoop") {
        return {"crash loop", StatusKind::error};
    }
    if (phase == "backoff") {
        return {"backing off", StatusKind::warning};
    }
    if (phase == "queued" && daemon->deferred) {
        const std::string kind = daemon->deferKind.value_or("");
        if (kind == "network") {
            return {"network wait", StatusKind::warning};
        }
        if (kind == "cap") {
            return {"limit wait", StatusKind::warning};
        }
        if (kind == "load") {
            return {"load wait", StatusKind::warning};
        }
        return {"queued", StatusKind::neutral};
    }
    if (phase == "idle" && daemon->lastSkip) {
        return {"skipped", StatusKind::warning};
    }
    if (phase == "idle") {
        if (daemon->lastExit && daemon->lastExit->failed()) {
            return {"failed", StatusKind::warning};
        }
        return {"idle", StatusKind::neutral};
    }
    return {DisplayText::plain(phase, 20), StatusKind::neutral};
}

}  // namespace marnow::ui
