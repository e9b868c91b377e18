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
            entry.lastExit = LastExit{*kind, optionalMember<std::int64_t>(*lastExit, "code")};
        }
    }
    entry.lastStart = dateMember(value, "lastStart");
    entry.scheduleAnchor = dateMember(value, "scheduleAnchor");
    return entry;
}

std::string JobSnapshotLoader::approvalProblem(std::string_view label) {
    return "waiting for approval: run 'marnowctl approve " + std::string(label) + "'";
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

    // 1. to 3. The file and its problem.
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
            problem = approvalProblem(label);
            row.awaitsApproval = true;
        }
    }
    if (!problem && daemon && daemon->invalid) {
        problem = "the daemon rejected this job file";
    }

    // 4. to 8.
    const JobNote* note = notes.find(label);
    row.mode = read ? ScheduleMode::of(read->job.triggers) : ScheduleMode::manual();
    row.enabled = daemon ? daemon->enabled : (read && read->job.enabled);
    JobRowTexts::Frequency frequency = JobRowTexts::frequency(row.mode);
    row.frequencyText = std::move(frequency.text);
    row.stepIndex = frequency.stepIndex;
    row.offStep = frequency.offStep;
    Status state = status(daemon, row.enabled, problem.has_value(), reachable);
    row.status = std::move(state.text);
    row.statusKind = state.kind;

    // 9. to 11. The texts.
    if (note != nullptr) {
        row.note = JobRowTexts::line(*note);
        row.noteDetail = JobRowTexts::detail(*note);
    } else {
        if (row.awaitsApproval) {
            row.note = "This job file waits for your approval: review what it runs, then approve it.";
        } else if (problem) {
            row.note = "The job file is not valid; hover the status for the reason.";
        } else if (read) {
            row.note = DisplayText::plain(read->job.notes, 300);
        }
        row.noteDetail = row.note;
    }
    row.name = DisplayText::plain(label, 80);
    row.title = JobRowTexts::title(label, note);

    // 12. to 15.
    row.nextRun = "-";
    if (row.enabled && daemon && daemon->nextDue) {
        row.nextRun = CtlFormat::relative(*daemon->nextDue, CtlClock(timePoint(now), timeZone));
    }
    row.isRunning = daemon && (daemon->pid.has_value() || daemon->phase == "running");
    row.editable = read && !problem && !(daemon && daemon->keepNative);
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
                                                    bool hasProblem, bool reachable) {
    if (hasProblem) {
        return {"invalid", StatusKind::error};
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
    if (phase == "idle") {
        const auto& exit = daemon->lastExit;
        if (exit && (exit->kind != "status" || (exit->code && *exit->code != 0))) {
            return {"failed", StatusKind::warning};
        }
        return {"idle", StatusKind::neutral};
    }
    return {DisplayText::plain(phase, 20), StatusKind::neutral};
}

}  // namespace marnow::ui
