#include "tests/ui/support/JobListScenes.hpp"

#include <stdio.h>
#include <sys/stat.h>

#include <QPromise>
#include <set>

#include "core/job/JobDefinition.hpp"
#include "core/json/JSON.hpp"

namespace marnow::ui::test {
namespace {

const std::int64_t kNow = static_cast<std::int64_t>(kSceneNow);

JSONValue parsed(std::string_view text) {
    json::ParseResult result = json::parse(text);
    if (!result.ok()) {
        throw std::runtime_error("a scene's JSON does not parse: " + std::string(text));
    }
    return std::move(result).value();
}

// A job that is on unless `more` says otherwise.
std::string jobJSON(const std::string& label, const std::string& argv, const std::string& triggers,
                    const std::string& more = "") {
    const bool says = more.find(R"("enabled":)") != std::string::npos;
    return R"({"label":")" + label + R"(","argv":)" + argv + R"(,"triggers":)" + triggers +
           (says ? "" : R"(,"enabled":true)") + more + "}";
}

// The approved version of the changed job, every 30 s.
std::string changedApproved(bool enabled) {
    return jobJSON(kChangedLabel, R"(["/usr/bin/rsync","-a","/home/me/Pictures/","/media/photos/"])",
                   R"({"interval":30})",
                   std::string(R"(,"notes":"Copies new photos to the photo disk","enabled":)") +
                       (enabled ? "true" : "false"));
}

}  // namespace

StandInDaemon::StandInDaemon(std::string supportDir) : supportDir_(std::move(supportDir)) {}

QFuture<CtlSendResult> StandInDaemon::send(const IPCRequest& request) const {
    QPromise<CtlSendResult> promise;
    promise.start();
    promise.addResult(answer(request));
    promise.finish();
    return promise.future();
}

std::vector<IPCRequest> StandInDaemon::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::string StandInDaemon::setAsidePath() const {
    return supportDir_ + "/jobs/.trash/" + kChangedLabel + "." + std::to_string(kNow) + ".json";
}

CtlSendResult StandInDaemon::answer(const IPCRequest& request) const {
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
    const SupportFixture fixture(supportDir_.substr(0, supportDir_.rfind('/')));
    const bool changed = !setAside_;
    if (request.verb == IPCVerb::list) {
        const std::string waiting = changed ? "true" : "false";
        std::string rows = std::string(R"([{"label":")") + kChangedLabel + R"(","enabled":)" +
                           (changed ? "true" : "false") + R"(,"runnable":)" + (changed ? "true" : "false") +
                           R"(,"phase":"idle","nextDue":)" + (changed ? std::to_string(kNow + 20) : "null") +
                           R"(,"lastStart":)" + std::to_string(kNow - 10) +
                           R"(,"lastExit":{"kind":"status","code":0,"at":)" + std::to_string(kNow - 8) +
                           R"(},"invalid":)" + waiting + R"(,"waitsForApproval":)" + waiting + "},";
        rows += std::string(R"({"label":")") + kDeferredLabel +
                R"(","enabled":true,"runnable":true,"phase":"queued","nextDue":)" + std::to_string(kNow) +
                R"(,"deferred":true,"deferKind":"network","deferReason":"waiting for the network at daemon )"
                R"(start, at most 297s more; queued 3s, position 1 of 1"},)";
        rows += std::string(R"({"label":")") + kRootLabel +
                R"(","enabled":true,"runnable":true,"phase":"idle","nextDue":)" + std::to_string(kNow + 540) +
                R"(,"lastSkip":"the helper refused this marnowd: its program was replaced on disk (a )"
                R"(reinstall); restart marnowd","skipCount":7,"lastSkipCount":3,"runsAsRoot":true},)";
        rows += R"({"label":"com.example.cleanup","enabled":true,"runnable":true,"phase":"idle","nextDue":)" +
                std::to_string(kNow + 45) + R"(,"lastExit":{"kind":"status","code":0,"at":)" +
                std::to_string(kNow - 45) + "}},";
        rows += std::string(R"({"label":")") + kHelperRunLabel +
                R"(","enabled":true,"runnable":true,"phase":"idle","nextDue":)" + std::to_string(kNow + 57) +
                R"(,"lastStart":)" + std::to_string(kNow - 3) +
                R"(,"lastExit":{"kind":"unknown","code":null,"at":)" + std::to_string(kNow - 3) +
                R"(},"runsAsRoot":true})";
        // Whatever else the folder holds, once approved, as the daemon
        // loaded it.
        const std::set<std::string> scripted = {kChangedLabel, kDeferredLabel, kRootLabel,
                                                "com.example.cleanup", kHelperRunLabel};
        const JobStore store = fixture.store();
        const HashLedger::LoadResult ledger = store.ledger().read();
        for (const std::string& label : store.labelsOnDisk()) {
            if (scripted.count(label) != 0 || ledger.ifOk() == nullptr) {
                continue;
            }
            try {
                const JobStore::ReadResult read = store.readWithIdentity(label);
                if (ledger.ifOk()->approvesSha256(label, read.identity.sha256)) {
                    rows += std::string(R"(,{"label":")") + label + R"(","enabled":)" +
                            (read.job.enabled ? "true" : "false") + R"(,"runnable":)" +
                            (read.job.enabled ? "true" : "false") + R"(,"phase":"idle"})";
                }
            } catch (const std::exception&) {
            }
        }
        return IPCResponse::success(request.id, parsed(rows + "]"));
    }
    if (request.verb == IPCVerb::status && request.label == kChangedLabel && changed) {
        return IPCResponse::success(
            request.id, parsed(std::string(R"({"label":")") + kChangedLabel +
                               R"(","enabled":true,"runnable":true,"phase":"idle","nextDue":)" +
                               std::to_string(kNow + 20) +
                               R"(,"invalid":true,"waitsForApproval":true,"interval":30,"calendarEntries":0,)"
                               R"("keepAlive":"never","runsAtLoad":false})"));
    }
    if (request.verb == IPCVerb::disable && request.label == kChangedLabel && changed) {
        // As the daemon does: the waiting file into the trash, the approved
        // version written off and recorded.
        const std::string trash = supportDir_ + "/jobs/.trash";
        ::mkdir(trash.c_str(), 0700);
        const std::string file = supportDir_ + "/jobs/" + kChangedLabel + ".json";
        if (::rename(file.c_str(), setAsidePath().c_str()) != 0) {
            return IPCResponse::failure(request.id, IPCError(IPCErrorCode::internal, "cannot move " + file));
        }
        fixture.writeRawJob(kChangedLabel, JobDefinition::decode(changedApproved(false)).encoded());
        fixture.approve(kChangedLabel);
        setAside_ = true;
        return IPCResponse::success(request.id, JSONValue::object({{"label", JSONValue(kChangedLabel)},
                                                                   {"setAside", JSONValue(setAsidePath())}}));
    }
    return IPCResponse::success(request.id, JSONValue::object());
}

DaemonScene daemonScene(const std::string& root, const std::string& scene) {
    DaemonScene made;
    made.fixture = std::make_unique<SupportFixture>(root);
    const SupportFixture& fixture = *made.fixture;
    const auto approved = [&](const std::string& json) {
        const std::string label = JobDefinition::decode(json).label;
        fixture.writeJob(json);
        fixture.approve(label);
    };
    approved(changedApproved(true));
    // The change an agent (or edit-schedule) made: every 45 s.
    fixture.writeRawJob(
        kChangedLabel,
        JobDefinition::decode(
            jobJSON(kChangedLabel, R"(["/usr/bin/rsync","-a","/home/me/Pictures/","/media/photos/"])",
                    R"({"interval":45})", R"(,"notes":"Copies new photos to the photo disk")"))
            .encoded());
    approved(jobJSON(kDeferredLabel, R"(["/usr/bin/restic","backup","/home/me/Documents"])",
                     R"({"interval":3600})",
                     R"(,"notes":"Backs up the documents to the offsite repository")"));
    approved(jobJSON(kRootLabel, R"(["/usr/sbin/logrotate","/etc/logrotate.conf"])", R"({"interval":600})",
                     R"(,"notes":"Rotates the system logs","stdout":"/var/log/com.example.rotate-logs.log",)"
                     R"("stderr":"/var/log/com.example.rotate-logs.log","policy":{"runAs":"root"})"));
    approved(jobJSON("com.example.cleanup", R"(["/bin/sh","-c","find ~/Downloads -mtime +30 -delete"])",
                     R"({"interval":90})", R"(,"notes":"Empties old downloads")"));
    approved(jobJSON(kHelperRunLabel, R"(["/usr/bin/whoami"])", R"({"interval":60})",
                     R"(,"notes":"Says who runs it","policy":{"runAs":"root"})"));
    // The root job's runs as the daemon records them: a start the helper
    // refused before the job was approved there, then the starts the helper
    // accepted (runBy "helper", the end unknown), and one whose end the
    // helper reported.
    const auto at = [](double offset) { return std::to_string(static_cast<long long>(kNow + offset)); };
    fixture.appendRunLine(std::string(R"({"exit":{"at":)") + at(-3000) +
                          R"(,"exitKind":"unknown"},"label":")" + kRootLabel +
                          R"(","queuedMs":0,"skipReason":"not approved in the helper: approve )"
                          R"(it in Settings \u2192 Root jobs","skippedOverlap":false,"startedAt":)" +
                          at(-3000) + R"(,"trigger":"schedule"})");
    fixture.appendRunLine(std::string(R"({"exit":{"at":)") + at(-1800) +
                          R"(,"exitKind":"unknown"},"label":")" + kRootLabel +
                          R"(","pid":4242,"queuedMs":0,"runBy":"helper","skippedOverlap":false,)"
                          R"("startedAt":)" +
                          at(-1800) + R"(,"trigger":"schedule"})");
    fixture.appendRunLine(std::string(R"({"exit":{"at":)") + at(-1200) +
                          R"(,"code":0,"exitKind":"status"},)"
                          R"("label":")" +
                          kRootLabel +
                          R"(","queuedMs":0,"runBy":"helper",)"
                          R"("skippedOverlap":false,"startedAt":)" +
                          at(-1204) + R"(,"trigger":"schedule"})");
    fixture.appendRunLine(std::string(R"({"exit":{"at":)") + at(-600) +
                          R"(,"exitKind":"unknown"},"label":")" + kRootLabel +
                          R"(","queuedMs":0,"runBy":"helper","skippedOverlap":false,)"
                          R"("startedAt":)" +
                          at(-600) + R"(,"trigger":"manual"})");
    if (scene == "proposal") {
        fixture.writeJob(jobJSON(kProposalLabel,
                                 R"(["/usr/bin/find","/home/me/Downloads","-mtime","+30","-delete"])",
                                 R"({"calendar":[{"hour":4,"minute":0}]})",
                                 R"(,"enabled":false,"notes":"Deletes downloads older than 30 days")"));
    }
    if (scene == "environment") {
        std::string env;
        for (int i = 1; i <= 14; ++i) {
            env += std::string(env.empty() ? "" : ",") + "\"SETTING_" + std::to_string(i) + "\":\"value " +
                   std::to_string(i) + "\"";
        }
        fixture.writeJob(jobJSON(kEnvironmentLabel, R"(["/usr/bin/env"])", R"({"interval":3600})",
                                 ",\"env\":{" + env + "}"));
    }
    made.daemon = std::make_shared<StandInDaemon>(fixture.supportDir());
    return made;
}

}  // namespace marnow::ui::test
