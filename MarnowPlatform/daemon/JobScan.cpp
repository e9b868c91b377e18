#include "MarnowPlatform/daemon/JobScan.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "MarnowPlatform/fs/FolderNames.hpp"
#include "MarnowPlatform/fs/PathText.hpp"
#include "core/crypto/Hex.hpp"
#include "core/job/JobDefinitionError.hpp"

namespace marnow {
namespace {

constexpr std::string_view kReconcileText =
    "deferred ledger changes could not be reconciled; see the notice for ledger.pending";

std::string describe(const std::exception& e) {
    if (const auto* fsError = dynamic_cast<const StateFileSystemError*>(&e)) {
        return fsError->description();
    }
    return e.what();
}

}  // namespace

std::optional<JobScan> scanJobFiles(const std::string& supportDir, const LedgerFile& ledgerFile,
                                    StateFileSystem& fs, const TesselLog& log, bool reconcileRequired) {
    JobScan scan;
    const auto loaded = ledgerFile.read();
    const HashLedger* ledger = nullptr;
    if (reconcileRequired) {
        const auto* corrupt = loaded.ifCorrupt();
        scan.ledger = "corrupt: " + (corrupt != nullptr ? *corrupt : std::string(kReconcileText));
    } else if (const auto* ok = loaded.ifOk()) {
        ledger = ok;
        scan.ledger = "ok";
        scan.markers.insert(ok->markers.begin(), ok->markers.end());
        scan.droppedGrants = ok->droppedGrants;
        scan.unsignedLabels = ok->unverifiedLabels();
    } else if (const auto* corrupt = loaded.ifCorrupt()) {
        scan.ledger = "corrupt: " + *corrupt;
    }

    const std::string jobsDir = supportDir + "/jobs";
    // A folder that cannot be opened (a missing one too) or read is an error,
    // so a vanished jobs folder never reads as "no jobs".
    std::string listError;
    auto names = folderNames(jobsDir, &listError);
    if (!names) {
        log.error("jobs.list.failed", {{"dir", jobsDir}, {"error", listError}});
        return std::nullopt;
    }
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        if (!name.ends_with(".json") || name.starts_with(".")) {
            continue;
        }
        const std::string label = name.substr(0, name.size() - 5);
        const std::string path = jobsDir + "/" + name;
        const auto unreadable = [&](const std::exception& e) {
            scan.invalid[label] = InvalidFile{{"unreadable: " + describe(e)}, "io"};
        };
        std::optional<std::int64_t> size;
        try {
            size = fs.size(path);
        } catch (const std::exception& e) {
            unreadable(e);
            continue;
        }
        if (!size) {
            continue;
        }
        if (*size > static_cast<std::int64_t>(JobDefinition::maxFileBytes)) {
            scan.invalid[label] =
                InvalidFile{{"file is larger than 1048576 bytes"}, "size " + std::to_string(*size)};
            continue;
        }
        // The size above is only a hint (stat gives 0 for a FIFO or a device,
        // and a file may grow): the read itself checks the kind of file on the
        // descriptor, never waits on a FIFO and stops one byte past the limit.
        std::optional<std::string> data;
        try {
            data = fs.readAtMost(path, JobDefinition::maxFileBytes);
        } catch (const StateFileSystemError& e) {
            if (e.isNotRegularFile()) {
                scan.invalid[label] = InvalidFile{{"not a regular file"}, "type"};
            } else {
                unreadable(e);
            }
            continue;
        } catch (const std::exception& e) {
            unreadable(e);
            continue;
        }
        if (!data) {
            continue;
        }
        if (data->size() > JobDefinition::maxFileBytes) {
            scan.invalid[label] =
                InvalidFile{{"file is larger than 1048576 bytes"}, "size " + std::to_string(data->size())};
            continue;
        }
        std::optional<JobDefinition> def;
        try {
            def = JobDefinition::decode(*data);
        } catch (const std::exception& e) {
            scan.invalid[label] = InvalidFile{{std::string("unreadable: ") + e.what()}, *data};
            continue;
        }
        if (def->label != label) {
            scan.invalid[label] =
                InvalidFile{{"label '" + def->label + "' does not match the file name"}, *data};
            continue;
        }
        std::vector<std::string> errors;
        for (const auto& issue : def->validate()) {
            if (issue.severity == ValidationIssue::Severity::error) {
                errors.push_back(issue.path + ": " + issue.message);
            }
        }
        if (!errors.empty()) {
            scan.invalid[label] = InvalidFile{std::move(errors), *data};
            continue;
        }
        const SHA256::Digest digest = SHA256::digest(*data);
        std::string sha256 =
            hex::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
        if (ledger != nullptr && ledger->approvesSha256(label, sha256)) {
            scan.valid.emplace(label, ScannedJob{std::move(*def), std::move(*data), digest});
            continue;
        }
        const bool isUnsigned = std::find(scan.unsignedLabels.begin(), scan.unsignedLabels.end(), label) !=
                                scan.unsignedLabels.end();
        std::string reason = isUnsigned ? std::string(UnapprovedFile::unsignedReason)
                                        : UnapprovedFile::reasonForLedger(scan.ledger);
        scan.unapproved[label] = UnapprovedFile{std::move(sha256), reason};
        scan.invalid[label] = InvalidFile{{std::move(reason)}, std::move(*data)};
    }
    return scan;
}

void noteApprovedVersions(
    JobScan& scan, const std::function<UnapprovedFile::ApprovedVersion(const std::string&)>& approved) {
    for (auto& [label, file] : scan.unapproved) {
        const UnapprovedFile::ApprovedVersion version = approved(label);
        if (version == UnapprovedFile::ApprovedVersion::none) {
            continue;
        }
        const bool isUnsigned = std::find(scan.unsignedLabels.begin(), scan.unsignedLabels.end(), label) !=
                                scan.unsignedLabels.end();
        file.reason = UnapprovedFile::reasonFor(isUnsigned, scan.ledger, version);
        if (const auto invalid = scan.invalid.find(label); invalid != scan.invalid.end()) {
            invalid->second.reasons = {file.reason};
        }
    }
}

void applyLedgerVerdicts(LedgerVerdicts& verdicts, const JobScan& scan, const LedgerVerdictContext& context,
                         DaemonNotices& notices, const TesselLog& log) {
    verdicts.ledgerStatus = scan.ledger;
    verdicts.unsignedLedgerLabels = scan.unsignedLabels;

    const auto worthReporting = [&](const std::string& label) {
        const auto forced = context.entryForcedEnable ? context.entryForcedEnable(label) : std::nullopt;
        const bool known = scan.valid.contains(label) || scan.invalid.contains(label) || forced.has_value();
        return known && !(forced.has_value() && *forced);
    };
    auto& dropped = verdicts.droppedForcedEnableLabels;
    for (const auto& label : scan.droppedGrants) {
        if (worthReporting(label) && std::find(dropped.begin(), dropped.end(), label) == dropped.end()) {
            dropped.push_back(label);
            log.error("ledger.forcedEnable.dropped", {{"label", label},
                                                      {"reason",
                                                       "the ledger file is not sealed; re-apply with "
                                                       "'marnowctl enable --force' if still wanted"}});
        }
    }
    std::erase_if(dropped, [&](const std::string& label) { return !worthReporting(label); });
    std::sort(dropped.begin(), dropped.end());

    verdicts.ledgerKeyUnreadable =
        !scan.unsignedLabels.empty() && (context.signer == nullptr || !context.signer->sign("").has_value());
    verdicts.unapprovedFiles = scan.unapproved;
    if (scan.ledger == "ok") {
        verdicts.cachedMarkers = scan.markers;
    }

    // Notices that no longer hold go: a file's "unapproved" notice once the
    // file is approved, gone or changed again, or once its reason reads
    // otherwise (its approved version loaded or not); the ledger's once it
    // can be trusted again.
    const bool ledgerCorrupt = scan.ledger.starts_with("corrupt");
    notices.drop([&](const AbsorbedNotice& n) {
        if (n.kind == "ledgerUnusable") {
            return !ledgerCorrupt;
        }
        if (n.kind != "unapproved") {
            return false;
        }
        const auto file = scan.unapproved.find(n.label);
        return file == scan.unapproved.end() || n.sha256 != file->second.sha256 ||
               n.detail != file->second.reason;
    });

    if (ledgerCorrupt) {
        const std::string message =
            scan.ledger.starts_with("corrupt: ") ? scan.ledger.substr(9) : scan.ledger.substr(7);
        const std::string detail =
            "the hash ledger cannot be trusted (" + message +
            "); every job file is held. Review the job files with 'marnowctl approve --list', "
            "then rebuild the ledger with 'marnowctl ledger rebuild'";
        const auto* last = mostRecentNotice(notices.list(),
                                            [](const AbsorbedNotice& n) { return n.label == "ledger.json"; });
        if (last == nullptr || last->detail != detail) {
            log.error("ledger.corrupt", {{"detail", detail}});
            notices.append(AbsorbedNotice{"ledger.json", "ledgerUnusable", context.nowSeconds,
                                          context.supportDir + "/ledger.json", false, false, detail,
                                          std::nullopt});
        }
    }

    for (const auto& [label, file] : scan.unapproved) {
        const auto* last = mostRecentNotice(notices.list(), [&label = label](const AbsorbedNotice& n) {
            return n.label == label && n.kind == "unapproved";
        });
        if (last != nullptr && last->sha256 == file.sha256 && last->detail == file.reason) {
            continue;
        }
        log.error("job.unapproved", {{"label", label}, {"sha256", file.sha256}, {"reason", file.reason}});
        notices.append(AbsorbedNotice{label, "unapproved", context.nowSeconds,
                                      context.supportDir + "/jobs/" + label + ".json", false, false,
                                      file.reason, file.sha256});
    }
}

}  // namespace marnow
