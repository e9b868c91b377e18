#include "MarnowPlatform/daemon/JobSetAside.hpp"

#include <chrono>

#include "MarnowPlatform/daemon/JobSet.hpp"
#include "core/ipc/IPCErrorCode.hpp"
#include "core/store/JobStoreError.hpp"

namespace marnow {
namespace {

std::string ledgerErrorText(const DaemonLedgerError& e) {
    switch (e.kind()) {
        case DaemonLedgerError::Kind::unusable:
            return "unusable(\"" + std::string(e.what()) + "\")";
        case DaemonLedgerError::Kind::busy:
            return "busy";
        case DaemonLedgerError::Kind::foreign:
            return "foreign";
    }
    return e.what();
}

JSONValue offResult(const std::string& label, bool changed) {
    return JSONValue::object(
        {{"label", JSONValue(label)}, {"enabled", JSONValue(false)}, {"changed", JSONValue(changed)}});
}

// The daemon's clock as the calendar time trash names are made of.
std::chrono::system_clock::time_point wallTime(Date now) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(now.secondsSince1970())));
}

std::string hexDigest(const SHA256::Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : digest) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
    }
    return out;
}

}  // namespace

void JobSetAside::refuseWrite(const std::string& label, const DaemonLedgerError& error) {
    log_.error("job.write.failed", {{"label", label}, {"error", ledgerErrorText(error)}});
    switch (error.kind()) {
        case DaemonLedgerError::Kind::unusable:
            throw IPCError(IPCErrorCode::internal, error.what());
        case DaemonLedgerError::Kind::busy:
            throw IPCError(
                IPCErrorCode::busy,
                "the hash ledger is locked by another writer (ctl or the app); nothing was written, try "
                "again in a moment");
        case DaemonLedgerError::Kind::foreign:
            jobs_.reload(false);
            throw IPCError(IPCErrorCode::invalidState, changedSinceScan);
    }
    throw IPCError(IPCErrorCode::internal, error.what());
}

JSONValue JobSetAside::switchOff(const std::string& label, bool waits) {
    JobEntry& entry = *jobs_.find(label);
    // The file's own words, for a file that is no valid job.
    const std::string problem = entry.invalidReasons.empty() ? std::string() : entry.invalidReasons.front();
    if (!entry.def.enabled) {
        std::string message = "the approved version of " + label + " is off already; ";
        message += waits ? "the changed file still waits for your approval (marnowctl approve " + label + ")"
                         : "the invalid job file on disk (" + problem + ") is left as it is";
        JSONValue result = offResult(label, false);
        result.asObject()["message"] = JSONValue(message);
        if (waits) {
            result.asObject()["approval"] = JSONValue("waiting");
        }
        return result;
    }
    if (!entry.fileDigest) {
        throw IPCError(IPCErrorCode::invalidState, changedSinceScan);
    }
    entry.restartAfterStop = false;
    JobDefinition changed = entry.def;
    changed.enabled = false;
    SetAsideFile done;
    try {
        done = setAsideJobFile(changed, hexDigest(*entry.fileDigest), layout_, signer_, wallTime(now_()));
    } catch (const DaemonLedgerError& e) {
        refuseWrite(label, e);
    } catch (const std::exception& e) {
        log_.error("job.write.failed", {{"label", label}, {"error", e.what()}});
        throw IPCError(IPCErrorCode::internal, "could not write the job file");
    }
    log_.info("job.change.setAside", {{"label", label}, {"file", done.trashPath}});
    jobs_.reload(false);
    log_.info("job.enabled.changed", {{"label", label}, {"enabled", "false"}});
    JSONValue result = offResult(label, true);
    auto& object = result.asObject();
    object["setAside"] = JSONValue(done.trashPath);
    object["setAsideKind"] = JSONValue(waits ? "waitingChange" : "invalidFile");
    object["message"] = JSONValue((waits ? "the waiting change of " + label
                                         : "the invalid job file of " + label + " (" + problem + ")") +
                                  " was moved to " + done.trashPath + "; the approved version is now off");
    return result;
}

JSONValue JobSetAside::switchOffNeverApproved(const std::string& label) {
    std::optional<std::string> written;
    try {
        written = switchOffWaitingFile(label, layout_, signer_);
    } catch (const JobStoreError& e) {
        const auto found = jobs_.invalidFiles().find(label);
        std::string reason;
        if (found != jobs_.invalidFiles().end() && !found->second.empty()) {
            reason = found->second.front();
        } else if (!e.lines().empty()) {
            reason = e.lines().back();
        }
        throw IPCError(IPCErrorCode::invalidState,
                       "the job file is invalid (" + reason +
                           "); it was never approved and does not run: fix it, or "
                           "remove it with 'marnowctl remove " +
                           label + "'");
    } catch (const DaemonLedgerError& e) {
        refuseWrite(label, e);
    }
    if (written) {
        log_.info("job.waiting.switchedOff", {{"label", label}});
        jobs_.reload(false);
    }
    JSONValue result = offResult(label, written.has_value());
    result.asObject()["approval"] = JSONValue("waiting");
    result.asObject()["message"] =
        JSONValue(label + " was never approved and does not run; its file is " + (written ? "now " : "") +
                  "off and waits for your approval (marnowctl approve " + label + "); it stays off after it");
    return result;
}

}  // namespace marnow
