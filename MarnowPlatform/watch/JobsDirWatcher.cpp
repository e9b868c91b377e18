#include "MarnowPlatform/watch/JobsDirWatcher.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace marnow {
namespace {

bool counts(const std::string& name, const std::string& suffix) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
           name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : path;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) {
            out += ",";
        }
        out += name;
    }
    return out;
}

std::string describe(WatcherError::Kind kind, const std::string& path) {
    std::string text = kind == WatcherError::Kind::directoryMissing ? "directoryMissing(" : "streamFailed(";
    text += path;
    text += ")";
    return text;
}

}  // namespace

WatcherError::WatcherError(Kind kind, std::string path)
    : kind_(kind), path_(std::move(path)), description_(describe(kind_, path_)) {}

DirectorySnapshot directorySnapshot(const std::string& directory, const std::string& fileExtension) {
    DirectorySnapshot snapshot;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return snapshot;
    }
    const std::string suffix = "." + fileExtension;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): one stream per call
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && counts(name, suffix)) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    const std::string folder = directory + "/";
    for (auto& name : names) {
        const PathSignature signature = PathSignature::read(folder + name);
        snapshot.emplace(std::move(name), signature);
    }
    return snapshot;
}

bool isRelevantBatch(const Batch& batch, const std::string& directory, const std::string& fileExtension) {
    const std::string withSlash = directory + "/";
    const std::string& prefix = (!directory.empty() && directory.back() == '/') ? directory : withSlash;
    const std::string suffix = "." + fileExtension;
    for (const auto& path : batch) {
        if (path == directory || path == withSlash) {
            return true;
        }
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
            counts(path.substr(prefix.size()), suffix)) {
            return true;
        }
    }
    return false;
}

ReloadDebouncer::ReloadDebouncer(WaitClock::Duration delay, std::function<void(JobsReloadEvent)> emit,
                                 std::shared_ptr<WaitClock> clock)
    : delay_(delay), emit_(std::move(emit)), clock_(std::move(clock)) {}

ReloadDebouncer::~ReloadDebouncer() {
    cancel();
}

void ReloadDebouncer::schedule(const std::vector<std::string>& names) {
    std::jthread replaced;
    {
        std::lock_guard lock(mutex_);
        pending_.insert(names.begin(), names.end());
        const std::uint64_t generation = ++generation_;
        replaced = std::move(timer_);
        timer_ = std::jthread([this, generation](const std::stop_token& stop) {
            ::pthread_setname_np(::pthread_self(), "marnow.debounce");
            if (!clock_->sleepFor(delay_, stop)) {
                return;
            }
            std::lock_guard timerLock(mutex_);
            if (generation_ == generation) {
                flushLocked();
            }
        });
    }
    // The replaced timer is stopped and joined outside the lock, which it may
    // be waiting for; it then sees the newer generation and does nothing.
}

void ReloadDebouncer::flush() {
    std::lock_guard lock(mutex_);
    flushLocked();
}

void ReloadDebouncer::flushLocked() {
    if (pending_.empty()) {
        return;
    }
    JobsReloadEvent event{std::vector<std::string>(pending_.begin(), pending_.end())};
    pending_.clear();
    emit_(std::move(event));
}

void ReloadDebouncer::cancel() {
    std::jthread replaced;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        pending_.clear();
        replaced = std::move(timer_);
    }
}

JobsDirWatcher::JobsDirWatcher(const std::string& directory, std::string fileExtension, double debounce,
                               double latency, double pollInterval, const Seams& seams)
    : directory_(resolved(directory)),
      fileExtension_(std::move(fileExtension)),
      diag_(std::make_shared<Diagnostics>()),
      fsPending_(std::make_shared<WakePending>()),
      log_(makeModuleLogger("watcher.jobs")) {
    struct stat st {};
    if (::stat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw WatcherError(WatcherError::Kind::directoryMissing, directory_);
    }
    const BatchStreamFactory makeBatches =
        seams.makeStream ? seams.makeStream : BatchStreamFactory(fsEventBatches);
    std::shared_ptr<BatchStream> batches = makeBatches({directory_}, latency);
    if (!batches) {
        throw WatcherError(WatcherError::Kind::streamFailed, directory_);
    }
    // Taken after the watch runs: a change made in between is either in the
    // snapshot or reported by the watch.
    DirectorySnapshot initial = directorySnapshot(directory_, fileExtension_);

    auto made = makeStream<JobsReloadEvent>(StreamBuffering::unbounded);
    events_ = std::move(made.first);
    const StreamContinuation<JobsReloadEvent> continuation = made.second;
    continuation_ = continuation;
    std::shared_ptr<WaitClock> clock = seams.clock ? seams.clock : std::make_shared<ContinuousClock>();
    debouncer_ = std::make_unique<ReloadDebouncer>(
        wholeMilliseconds(debounce),
        [continuation](JobsReloadEvent event) { continuation.yield(std::move(event)); }, clock);

    WakeSource source;
    source.events = std::move(batches);
    source.pollInterval = pollInterval;
    source.fsPending = fsPending_;
    source.clock = clock;
    source.accept = [directory = directory_, extension = fileExtension_, diag = diag_](const Batch& batch) {
        const bool relevant = isRelevantBatch(batch, directory, extension);
        std::lock_guard lock(diag->mutex);
        WatcherDiagnostics& d = diag->values;
        ++d.batches;
        if (relevant) {
            ++d.accepted;
        } else {
            ++d.rejected;
            if (d.rejectedSamples.size() <= 4) {
                d.rejectedSamples.emplace_back(batch.begin(),
                                               batch.begin() + std::min<std::size_t>(batch.size(), 4));
            }
        }
        return relevant;
    };
    wakes_ = source.makeIterator();
    task_ = std::thread([this, initial = std::move(initial)]() mutable { run(std::move(initial)); });
}

JobsDirWatcher::~JobsDirWatcher() {
    stop();
}

WatcherDiagnostics JobsDirWatcher::diagnostics() const {
    std::lock_guard lock(diag_->mutex);
    return diag_->values;
}

void JobsDirWatcher::stop() {
    std::lock_guard lock(stopMutex_);
    wakes_->cancel();
    if (task_.joinable()) {
        task_.join();
    }
    continuation_.finish();
}

void JobsDirWatcher::run(DirectorySnapshot old) {
    ::pthread_setname_np(::pthread_self(), "marnow.jobsdir");
    while (const std::optional<Wake> wake = wakes_->next()) {
        const bool pending = fsPending_->take();
        if (*wake == Wake::poll && !pending) {
            std::lock_guard lock(diag_->mutex);
            ++diag_->values.pollWakes;
        }
        const bool byFileSystemEvents = *wake == Wake::fsEvents || pending;
        DirectorySnapshot current = directorySnapshot(directory_, fileExtension_);
        std::vector<std::string> changed;
        auto a = old.begin();
        auto b = current.begin();
        while (a != old.end() || b != current.end()) {
            if (b == current.end() || (a != old.end() && a->first < b->first)) {
                changed.push_back(a->first);
                ++a;
            } else if (a == old.end() || b->first < a->first) {
                changed.push_back(b->first);
                ++b;
            } else {
                if (!(a->second == b->second)) {
                    changed.push_back(a->first);
                }
                ++a;
                ++b;
            }
        }
        old = std::move(current);
        if (changed.empty()) {
            continue;
        }
        {
            std::lock_guard lock(diag_->mutex);
            ++(byFileSystemEvents ? diag_->values.changesFoundAfterFSEvents
                                  : diag_->values.changesFoundAfterPoll);
        }
        log_.debug("jobs.changed", {{"files", joinNames(changed)}});
        debouncer_->schedule(changed);
    }
    debouncer_->cancel();
    continuation_.finish();
}

}  // namespace marnow
