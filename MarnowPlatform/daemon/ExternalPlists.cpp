#include "MarnowPlatform/daemon/ExternalPlists.hpp"

#include <algorithm>
#include <cctype>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/fs/ReadFile.hpp"
#include "MarnowPlatform/fs/VolumeCalls.hpp"
#include "core/Product.hpp"
#include "core/absorption/AbsorptionPolicy.hpp"
#include "core/absorption/PlistImporter.hpp"

namespace marnow {
namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out += (i == 0 ? "" : std::string(separator)) + parts[i];
    }
    return out;
}

std::string boolText(bool value) {
    return value ? "true" : "false";
}

// The control tool's name: the display name in lower case and "ctl".
std::string controlToolName() {
    std::string name(Product::displayName);
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name + "ctl";
}

bool isProductLabel(const std::string& label) {
    return label == Product::agentLabel || label == Product::helperLabel;
}

// "secrets moved to keychain references: " and the redacted keys, sorted,
// joined by commas; nothing when none was redacted.
std::optional<std::string> secretsSentence(const ImportReport& report) {
    if (report.redactedSecrets.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> keys;
    for (const RedactedSecret& secret : report.redactedSecrets) {
        keys.push_back(secret.key);
    }
    std::sort(keys.begin(), keys.end());
    return "secrets moved to keychain references: " + joined(keys, ",");
}

}  // namespace

ExternalPlists::ExternalPlists(std::unique_ptr<Host> host, const DaemonConfig& config,
                               const DaemonSettings& settings, StateFileSystem& files, TesselLog log)
    : host_(std::move(host)),
      config_(config),
      settings_(settings),
      files_(files),
      log_(std::move(log)),
      reader_(std::make_shared<ExternalPlistReader>(
          [](const std::string&, std::string_view bytes) { return ExternalPlistReader::labelOf(bytes); },
          host_->statPath())) {
    if (config_.agentsDir) {
        folders_.push_back({*config_.agentsDir, false, true});
    }
    if (config_.systemAgentsDir) {
        folders_.push_back({*config_.systemAgentsDir, true, false});
    }
    if (config_.daemonsDir) {
        folders_.push_back({*config_.daemonsDir, true, true});
    }
}

bool ExternalPlists::isOwned(const std::string& label, bool system) const {
    return AbsorptionPolicy::isOwned(label, system, settings_.ownedUserPrefixes,
                                     settings_.ownedDaemonPrefixes);
}

bool ExternalPlists::detectionOn() const {
    return settings_.detectExternalPlistsSetting.value_or(config_.detectExternalPlists);
}

void ExternalPlists::setDecoder(ExternalPlistReader::Decoder decoder) {
    reader_ = std::make_shared<ExternalPlistReader>(std::move(decoder), host_->statPath());
}

asio::awaitable<bool> ExternalPlists::offloadRounds(std::function<std::function<void()>(GivenUp)> round,
                                                    LogFields step) {
    std::set<std::string> silent;
    for (;;) {
        auto givenUp = std::make_shared<std::atomic<bool>>(false);
        auto running = host_->offload(round(givenUp), readTimeout);
        const Offloaded done = co_await std::move(running);
        if (done.finished) {
            co_return true;
        }
        // The round goes on alone, up to the file or folder it is at.
        givenUp->store(true);
        // A path silent twice answered in between and stopped again: the
        // step ends rather than wait for it once more.
        if (done.silentPath.empty() || !silent.insert(done.silentPath).second) {
            log_.warning("plists.read.timeout", step);
            co_return false;
        }
        LogFields fields{{"path", done.silentPath}};
        fields.emplace("step", step.at("step"));
        log_.warning("plists.notAnswering", fields);
        if (host_->isStopped()) {
            co_return false;
        }
    }
}

asio::awaitable<std::optional<ExternalPlists::FolderReads>> ExternalPlists::scanFolders(
    std::vector<std::size_t> folders, std::string step) {
    std::vector<std::pair<std::size_t, std::string>> paths;
    for (const std::size_t folder : folders) {
        paths.emplace_back(folder, folders_[folder].path);
    }
    // Each round reads into its own results: a round let go may still write
    // into them.
    std::shared_ptr<FolderReads> reads;
    auto scanning = offloadRounds(
        [&reads, reader = reader_, paths](GivenUp givenUp) {
            reads = std::make_shared<FolderReads>();
            return [reader, paths, reads = reads, givenUp] {
                for (const auto& [folder, path] : paths) {
                    if (givenUp->load()) {
                        return;
                    }
                    (*reads)[folder] = reader->scan(path, givenUp.get());
                }
            };
        },
        {{"step", step}});
    if (!co_await std::move(scanning)) {
        co_return std::nullopt;
    }
    co_return std::move(*reads);
}

bool ExternalPlists::isPending(const ExternalPlistRead& read, const Folder& folder) const {
    return folder.absorbable && read.label && isOwned(*read.label, folder.system) &&
           !isProductLabel(*read.label) && host_->jobDefinition(*read.label) == nullptr;
}

// ---- Baseline and pending list ----

void ExternalPlists::start() {
    host_->spawn([this] { return takeBaseline(); });
}

asio::awaitable<void> ExternalPlists::takeBaseline() {
    std::vector<std::size_t> all;
    for (std::size_t folder = 0; folder < folders_.size(); ++folder) {
        all.push_back(folder);
    }
    auto scanning = scanFolders(all, "baseline");
    const std::optional<FolderReads> reads = co_await std::move(scanning);
    if (reads) {
        std::map<std::string, std::string> baseline;
        std::vector<PendingPlist> pending;
        for (const auto& [index, plists] : *reads) {
            const Folder& folder = folders_[index];
            for (const ExternalPlistRead& plist : plists) {
                if (!plist.label || isProductLabel(*plist.label)) {
                    continue;
                }
                if (isPending(plist, folder)) {
                    pending.push_back({*plist.label, plist.path, folder.system});
                }
                if (folder.absorbable && isOwned(*plist.label, folder.system)) {
                    continue;
                }
                baseline[plist.path] = plist.sha256;
            }
        }
        baseline_ = std::move(baseline);
        pending_ = std::move(pending);
    }
    baselineTaken_ = true;
    for (const auto& [folder, waiting] : queued_) {
        if (waiting.batches > 0 && draining_.insert(folder).second) {
            host_->spawn([this, folder = folder] { return drain(folder); });
        }
    }
}

void ExternalPlists::detect() {
    if (detecting_) {
        detectAgain_ = true;
        return;
    }
    detecting_ = true;
    host_->spawn([this] { return detectUntilCurrent(); });
}

asio::awaitable<void> ExternalPlists::detectUntilCurrent() {
    std::vector<std::size_t> absorbable;
    for (std::size_t folder = 0; folder < folders_.size(); ++folder) {
        if (folders_[folder].absorbable) {
            absorbable.push_back(folder);
        }
    }
    do {
        detectAgain_ = false;
        auto scanning = scanFolders(absorbable, "pending");
        const std::optional<FolderReads> reads = co_await std::move(scanning);
        if (!reads) {
            continue;
        }
        std::vector<PendingPlist> pending;
        for (const auto& [index, plists] : *reads) {
            for (const ExternalPlistRead& plist : plists) {
                if (isPending(plist, folders_[index])) {
                    pending.push_back({*plist.label, plist.path, folders_[index].system});
                }
            }
        }
        pending_ = std::move(pending);
    } while (detectAgain_);
    detecting_ = false;
}

// ---- Notices ----

void ExternalPlists::notice(const std::string& label, const std::string& kind, const std::string& path,
                            bool system, bool wasLoaded, std::optional<std::string> detail,
                            std::optional<std::string> sha256) {
    host_->raiseNotice(AbsorbedNotice{label, kind, host_->now().wholeSecondsSince1970(), path, system,
                                      wasLoaded, std::move(detail), std::move(sha256)});
}

void ExternalPlists::noteDetected(const std::string& label, const std::string& path, bool system,
                                  const std::string& hash) {
    if (const auto known = baseline_.find(path); known != baseline_.end() && known->second == hash) {
        return;
    }
    const AbsorbedNotice* last = mostRecentNotice(host_->notices(), [&path](const AbsorbedNotice& n) {
        return n.kind == "detectedPlist" && n.plist == path;
    });
    if (last != nullptr && last->sha256 == hash) {
        baseline_[path] = hash;
        return;
    }
    baseline_[path] = hash;
    notice(label, "detectedPlist", path, system, false,
           "new or modified external launchd plist at " + path + " (left untouched; import with '" +
               controlToolName() + " import " + path + "' to manage here)",
           hash);
}

void ExternalPlists::noteRecreated(const std::string& label, const std::string& path, bool system,
                                   const std::string& hash) {
    const AbsorbedNotice* last = mostRecentNotice(host_->notices(), [&label](const AbsorbedNotice& n) {
        return n.kind == "recreated" && n.label == label;
    });
    if (last != nullptr && last->sha256 == hash) {
        return;
    }
    notice(label, "recreated", path, system, false,
           "native plist recreated; both the native job and the runner's copy may run until migration", hash);
}

// ---- Batches ----

void ExternalPlists::enqueueBatch(std::size_t folder, std::vector<std::string> names) {
    if (folder >= folders_.size()) {
        return;
    }
    if (!host_->acceptsPlists()) {
        ++batchesHandled_;
        return;
    }
    WaitingBatch& waiting = queued_[folder];
    for (std::string& name : names) {
        if (waiting.named.insert(name).second) {
            waiting.names.push_back(std::move(name));
        }
    }
    ++waiting.batches;
    if (baselineTaken_ && draining_.insert(folder).second) {
        host_->spawn([this, folder] { return drain(folder); });
    }
}

asio::awaitable<void> ExternalPlists::drain(std::size_t folder) {
    while (queued_[folder].batches > 0) {
        WaitingBatch next = std::move(queued_[folder]);
        queued_[folder] = WaitingBatch{};
        auto handling = absorbPlist(folders_[folder], std::move(next.names), std::nullopt);
        co_await std::move(handling);
        // absorbPlist counted one.
        batchesHandled_ += next.batches - 1;
    }
    draining_.erase(folder);
}

asio::awaitable<void> ExternalPlists::absorbPlist(Folder folder, std::vector<std::string> names,
                                                  LoadedLabels loaded) {
    if (!host_->acceptsPlists()) {
        ++batchesHandled_;
        co_return;
    }
    std::vector<std::string> paths;
    for (const std::string& name : names) {
        paths.push_back(folder.path + "/" + name);
    }
    std::shared_ptr<std::vector<ExternalPlistRead>> reads;
    auto reading = offloadRounds(
        [&reads, reader = reader_, paths](GivenUp givenUp) {
            reads = std::make_shared<std::vector<ExternalPlistRead>>();
            return [reader, paths, reads = reads, givenUp] {
                for (const std::string& path : paths) {
                    if (givenUp->load()) {
                        return;
                    }
                    reads->push_back(reader->read(path, true));
                }
            };
        },
        {{"step", "batch"}});
    if (!co_await std::move(reading)) {
        ++batchesHandled_;
        co_return;
    }
    for (std::size_t k = 0; k < names.size() && !host_->isStopped(); ++k) {
        const ExternalPlistRead& plist = (*reads)[k];
        const std::string& path = plist.path;
        if (!plist.label) {
            if (plist.gone) {
                baseline_.erase(path);
            }
            continue;
        }
        const std::string& label = *plist.label;
        if (isProductLabel(label)) {
            continue;
        }
        if (folder.absorbable && isOwned(label, folder.system)) {
            if (const JobDefinition* job = host_->jobDefinition(label)) {
                if (job->policy.readoptOnRecreate) {
                    noteRecreated(label, path, folder.system, plist.sha256);
                }
            } else {
                auto absorbing = absorb(label, path, folder, names[k], loaded);
                co_await std::move(absorbing);
            }
            continue;
        }
        if (detectionOn()) {
            noteDetected(label, path, folder.system, plist.sha256);
        }
    }
    detect();
    ++batchesHandled_;
}

// ---- Absorption ----

bool ExternalPlists::jobFileMissing(const std::string& label) const {
    // A label that is no job label names no file: nothing is looked up for
    // it, and the import rejects it.
    if (!JobDefinition::isValidLabel(label)) {
        return true;
    }
    try {
        return !files_.size(config_.supportDir + "/jobs/" + label + ".json").has_value();
    } catch (const std::exception&) {
        return true;
    }
}

asio::awaitable<void> ExternalPlists::absorb(std::string label, std::string path, Folder folder,
                                             std::string name, LoadedLabels loaded) {
    if (absorbing_.contains(label) || host_->hasInvalidFile(label) || !jobFileMissing(label)) {
        co_return;
    }
    absorbing_.insert(label);
    if (!loaded) {
        auto asking = host_->loadedLabels();
        loaded = co_await std::move(asking);
        if (!loaded) {
            loaded = std::set<std::string>{};
        }
    }
    const auto taken = [&] {
        return !jobFileMissing(label) || host_->isStopped() || host_->jobDefinition(label) != nullptr ||
               host_->hasInvalidFile(label);
    };
    if (taken()) {
        absorbing_.erase(label);
        co_return;
    }
    // Read and imported again, off the executor: the list may have changed
    // while launchd was asked. A list that no longer reads, or now has
    // another label, is left to the batch its change brings.
    std::shared_ptr<Imported> imported;
    auto importing = offloadRounds(
        [&imported, label, path, loadedNow = *loaded,
         importer = PlistImporter{config_.home,
                                  [stat = host_->statPath()](const std::string& file) {
                                      // A program that does not answer counts
                                      // as missing.
                                      const PathCall call(file);
                                      struct stat info {};
                                      return call && stat(file, info) == 0;
                                  },
                                  settings_.ownedDaemonPrefixes,
                                  PlistImporter::effectiveOwnerAppPrefixes(settings_.ownedUserPrefixes)},
         domain = folder.system ? PlistDomain::systemDaemon : PlistDomain::userAgent](GivenUp givenUp) {
            imported = std::make_shared<Imported>();
            return [imported = imported, label, path, loadedNow, importer, domain, givenUp] {
                FileRead got;
                if (const PathCall call(path); call) {
                    got = readRegularFile(path, PlistImporter::maxPlistBytes);
                } else {
                    return;
                }
                if (!got || givenUp->load()) {
                    return;
                }
                try {
                    ImportResult result = importer.importPlist(got.bytes, path, loadedNow, domain);
                    if (result.label() == label) {
                        imported->result.emplace(std::move(result));
                    }
                } catch (const PlistImportError&) {
                }
            };
        },
        {{"step", "absorb"}, {"plist", path}});
    const bool finished = co_await std::move(importing);
    absorbing_.erase(label);
    if (!finished) {
        co_return;
    }
    if (!imported->result || taken()) {
        co_return;
    }
    if (importOwned(label, *imported->result, path, folder.system)) {
        scheduleRetry(label, folder, name, loaded);
    }
}

bool ExternalPlists::importOwned(const std::string& label, const ImportResult& result,
                                 const std::string& path, bool system) {
    if (const ImportResult::Foreign* foreign = result.ifForeign()) {
        log_.debug("absorb.foreign", {{"label", foreign->label}, {"reason", foreign->reason}});
        absorbRetries_.erase(path);
        return false;
    }
    JobDefinition job = *result.job();
    const ImportReport& report = *result.report();
    std::string kind;
    std::optional<std::string> detail;
    if (const ImportResult::KeepNative* keep = result.ifKeepNative()) {
        job.enabled = false;
        kind = "keptNative";
        detail = keep->reason;
    } else {
        kind = "absorbed";
        if (!config_.absorbKeepsLoadedState) {
            job.enabled = false;
        }
    }
    std::vector<std::string> reasons;
    for (const ValidationIssue& issue : job.validate()) {
        if (issue.isError()) {
            reasons.push_back(issue.summary());
        }
    }
    if (!reasons.empty()) {
        const std::string text = joined(reasons, "; ");
        log_.error("absorb.rejected", {{"label", label}, {"reasons", text}});
        notice(label, "rejected", path, system, report.loaded, text, std::nullopt);
        return false;
    }
    try {
        host_->writeNewJobFile(job);
    } catch (const DaemonLedgerError& error) {
        if (error.kind() == DaemonLedgerError::Kind::busy) {
            log_.warning("absorb.busy", {{"label", label}, {"plist", path}});
            return true;
        }
        log_.error("absorb.failed", {{"label", label}, {"plist", path}, {"error", error.what()}});
        absorbRetries_.erase(path);
        return false;
    } catch (const std::exception& error) {
        log_.error("absorb.failed", {{"label", label}, {"plist", path}, {"error", error.what()}});
        absorbRetries_.erase(path);
        return false;
    }
    log_.info("absorb.imported", {{"label", label},
                                  {"kind", kind},
                                  {"wasLoaded", boolText(report.loaded)},
                                  {"enabled", boolText(job.enabled)},
                                  {"plist", path}});
    if (const std::optional<std::string> secrets = secretsSentence(report)) {
        detail = detail ? *detail + "; " + *secrets : *secrets;
    }
    notice(label, kind, path, system, report.loaded, detail, std::nullopt);
    host_->reloadJobs();
    absorbRetries_.erase(path);
    return false;
}

void ExternalPlists::scheduleRetry(const std::string& label, const Folder& folder, const std::string& name,
                                   const LoadedLabels& loaded) {
    const std::string path = folder.path + "/" + name;
    const auto known = absorbRetries_.find(path);
    const std::int64_t count = known == absorbRetries_.end() ? 0 : known->second;
    if (count + 1 <= config_.absorbRetryLimit) {
        absorbRetries_[path] = count + 1;
        host_->after(DaemonClock::truncatedMilliseconds(config_.absorbRetryInterval, 1),
                     [this, folder, name, loaded] {
                         host_->spawn([this, folder, name, loaded] {
                             return absorbPlist(folder, std::vector<std::string>{name}, loaded);
                         });
                     });
        return;
    }
    absorbRetries_.erase(path);
    log_.error("absorb.retry.gave.up", {{"plist", path}});
    notice(label, "absorbGaveUp", path, folder.system, false,
           "the plist could not be imported: the hash ledger stayed locked by another writer for " +
               std::to_string(config_.absorbRetryLimit) +
               " attempts. It stays a pending plist; touch it or reload to try again",
           std::nullopt);
}

// ---- owned-labels.json ----

std::vector<OwnedLabelEntry> ExternalPlists::ownedLabelEntries() const {
    const std::function<OwnedLabelState(const std::string&)> stateOf = host_->migrationStates();
    std::vector<OwnedLabelEntry> entries;
    host_->forEachJob([&](const JobDefinition& def, bool removing) {
        if (removing || def.policy.keepNative || def.policy.runAs != RunAs::user || !def.origin ||
            !def.origin->importedFrom || !def.origin->importedFrom->starts_with('/')) {
            return;
        }
        entries.push_back({def.label, stateOf(def.label), *def.origin->importedFrom});
    });
    std::sort(entries.begin(), entries.end(),
              [](const OwnedLabelEntry& a, const OwnedLabelEntry& b) { return a.label < b.label; });
    return entries;
}

void ExternalPlists::writeOwnedLabels() {
    const std::vector<OwnedLabelEntry> entries = ownedLabelEntries();
    const std::string path = config_.supportDir + "/owned-labels.json";
    std::optional<std::string> current;
    try {
        current = files_.read(path);
    } catch (const std::exception&) {
    }
    if (const std::optional<OwnedLabelsFile> file = OwnedLabelsFile::parse(current);
        file && file->labels == entries && file->ownerBundleId == Product::bundleId) {
        return;
    }
    try {
        const OwnedLabelsFile file(std::string(Product::bundleId), host_->now(), entries);
        host_->atomicWrite(file.encoded(), path);
        log_.info("owned.labels.written", {{"count", std::to_string(entries.size())}});
    } catch (const std::exception& error) {
        log_.error("owned.labels.write.failed", {{"error", error.what()}});
    }
}

}  // namespace marnow
