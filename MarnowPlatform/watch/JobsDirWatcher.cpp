#include "MarnowPlatform/watch/JobsDirWatcher.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "MarnowPlatform/watch/WaitClock.hpp"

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
    std::string text;
    switch (kind) {
        case WatcherError::Kind::directoryMissing:
            text = "directoryMissing(";
            break;
        case WatcherError::Kind::streamFailed:
            text = "streamFailed(";
            break;
        case WatcherError::Kind::notAnswering:
            text = "notAnswering(";
            break;
    }
    text += path;
    text += ")";
    return text;
}

}  // namespace

WatcherError::WatcherError(Kind kind, std::string path)
    : kind_(kind), path_(std::move(path)), description_(describe(kind_, path_)) {}

FolderListing listFolder(const std::string& directory, const std::string& fileExtension,
                         const StatCall& stat) {
    FolderListing listing;
    const std::string suffix = "." + fileExtension;
    std::vector<std::string> names;
    {
        const PathCall call(directory);
        if (!call) {
            listing.refused = true;
            return listing;
        }
        DIR* dir = ::opendir(directory.c_str());
        if (dir == nullptr) {
            return listing;
        }
        while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): one stream per call
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && counts(name, suffix)) {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    const std::string folder = directory + "/";
    for (auto& name : names) {
        const std::string path = folder + name;
        const PathCall call(path);
        if (!call) {
            listing.refusedNames.insert(std::move(name));
            continue;
        }
        PathSignature signature;
        if (stat) {
            struct stat st {};
            if (stat(path, st) == 0) {
                signature = PathSignature::of(st);
            }
        } else {
            signature = PathSignature::read(path);
        }
        listing.snapshot.emplace(std::move(name), signature);
    }
    return listing;
}

DirectorySnapshot directorySnapshot(const std::string& directory, const std::string& fileExtension) {
    return listFolder(directory, fileExtension).snapshot;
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

struct ReloadDebouncer::State : std::enable_shared_from_this<ReloadDebouncer::State> {
    State(DaemonClock::Duration wait, std::function<void(JobsReloadEvent)> emitter, WatchExecutor on)
        : delay(wait), emit(std::move(emitter)), executor(std::move(on)) {}

    void flushLocked() REQUIRES(mutex) {
        if (pending.empty()) {
            return;
        }
        JobsReloadEvent event{std::vector<std::string>(pending.begin(), pending.end())};
        pending.clear();
        emit(std::move(event));
    }

    const DaemonClock::Duration delay;
    const std::function<void(JobsReloadEvent)> emit;
    const WatchExecutor executor;

    Mutex mutex;
    std::set<std::string> pending GUARDED_BY(mutex);
    std::uint64_t generation GUARDED_BY(mutex) = 0;
    DaemonTimerHandle timer GUARDED_BY(mutex);
};

ReloadDebouncer::ReloadDebouncer(DaemonClock::Duration delay, std::function<void(JobsReloadEvent)> emit,
                                 WatchExecutor executor)
    : state_(std::make_shared<State>(delay, std::move(emit), std::move(executor))) {}

ReloadDebouncer::~ReloadDebouncer() {
    cancel();
}

void ReloadDebouncer::schedule(const std::vector<std::string>& names) {
    const MutexLock lock(state_->mutex);
    state_->pending.insert(names.begin(), names.end());
    const std::uint64_t generation = ++state_->generation;
    cancelTimer(state_->timer);
    state_->timer = state_->executor.clock->after(*state_->executor.io, state_->delay,
                                                  [weak = state_->weak_from_this(), generation] {
                                                      if (auto state = weak.lock()) {
                                                          const MutexLock timerLock(state->mutex);
                                                          if (state->generation == generation) {
                                                              state->timer.reset();
                                                              state->flushLocked();
                                                          }
                                                      }
                                                  });
}

void ReloadDebouncer::flush() {
    const MutexLock lock(state_->mutex);
    state_->flushLocked();
}

void ReloadDebouncer::cancel() {
    const MutexLock lock(state_->mutex);
    ++state_->generation;
    state_->pending.clear();
    cancelTimer(state_->timer);
}

// The watcher's state on the executor. The wake-ups and the listings'
// answers arrive on the executor's thread; stop() may come from any other,
// hence the lock. The listings go through the volume calls, whose answers
// hold the core weakly.
struct JobsDirWatcher::Core : std::enable_shared_from_this<JobsDirWatcher::Core> {
    Core(const WatchExecutor& on, std::string folder, std::string extension,
         std::shared_ptr<Diagnostics> diagnostics, DirectorySnapshot initial,
         StreamContinuation<JobsReloadEvent> output)
        : executor(on),
          volumes(executor.volumeCalls("marnow.jobsdir")),
          ownsVolumes(!executor.volumes),
          directory(std::move(folder)),
          fileExtension(std::move(extension)),
          diag(std::move(diagnostics)),
          continuation(std::move(output)),
          log(makeModuleLogger("watcher.jobs")),
          old(std::move(initial)) {}

    // Every wake-up that waits, in order.
    void drainWakes() {
        for (;;) {
            std::optional<Wake> wake;
            if (wakes->wakes()->tryNext(wake) != Stream<Wake>::Wait::value) {
                return;
            }
            woke(*wake);
        }
    }

    void woke(Wake wake) {
        const MutexLock lock(mutex);
        if (stopped) {
            return;
        }
        const bool pending = fsPending->take();
        if (wake == Wake::poll && !pending) {
            const MutexLock diagLock(diag->mutex);
            ++diag->values.pollWakes;
        }
        byFileSystemEvents = byFileSystemEvents || wake == Wake::fsEvents || pending;
        if (listing) {
            again = true;  // one more listing once this one is back
            return;
        }
        list();
    }

    // Lists the folder through the volume calls: a folder on a volume that
    // stopped answering holds the listing's thread, never the executor, and
    // a folder that does not answer is not listed again, at no cost, while
    // its call is out.
    void list() REQUIRES(mutex) {
        const bool byEvents = std::exchange(byFileSystemEvents, false);
        if (volumes->silent(directory)) {
            notAnswering();
            return;
        }
        listing = true;
        const std::uint64_t id = ++listings;
        volumes->hop<FolderListing>(
            [weak = weak_from_this(), id, folder = directory, extension = fileExtension,
             stat = executor.stat](VolumeCalls::Scope& scope) {
                FolderListing listed = listFolder(folder, extension, stat);
                if (auto self = weak.lock()) {
                    self->endQuietlyWhenUnchanged(id, listed, scope);
                }
                return listed;
            },
            [weak = weak_from_this(), id, byEvents](HopResult<FolderListing> result) {
                if (auto self = weak.lock()) {
                    self->listed(id, result, byEvents);
                }
            },
            [weak = weak_from_this(), id, byEvents](FolderListing late) {
                if (auto self = weak.lock()) {
                    self->cameBack(id, late, byEvents);
                }
            });
    }

    // On the listing's thread: a listing that finds the folder as it was,
    // with nothing else for the executor to do (no wake-up meanwhile, no
    // silence that ends), ends its hop without an answer. Holds the lock
    // while it asks the volume calls, as list() does.
    void endQuietlyWhenUnchanged(std::uint64_t id, const FolderListing& listed, VolumeCalls::Scope& scope) {
        const MutexLock lock(mutex);
        if (stopped || again || silent || id != listings || hungListing != 0 || listed.refused ||
            !listed.refusedNames.empty() || listed.snapshot != old) {
            return;
        }
        if (scope.answerQuietly()) {
            listing = false;
        }
    }

    void listed(std::uint64_t id, const HopResult<FolderListing>& result, bool byEvents) {
        const MutexLock lock(mutex);
        if (stopped) {
            return;
        }
        if (!result.value && result.silentPath == directory) {
            // The folder's own call is past its time-out: still one listing
            // at a time, until it returns.
            hungListing = id;
            notAnswering();
            return;
        }
        listing = false;
        if (!result.value) {
            // A file's stat is past its time-out: it holds only itself, the
            // next listing goes without it.
            byFileSystemEvents = byFileSystemEvents || byEvents;
            list();
            return;
        }
        take(*result.value, byEvents);
    }

    // A listing that outlived its time-out came back.
    void cameBack(std::uint64_t id, const FolderListing& late, bool byEvents) {
        const MutexLock lock(mutex);
        if (stopped) {
            return;
        }
        if (id == hungListing) {
            hungListing = 0;
            listing = false;
            take(late, byEvents);
        } else if (listing) {
            again = true;  // the file answers again: one more listing
        } else {
            list();
        }
    }

    void take(const FolderListing& listed, bool byEvents) REQUIRES(mutex) {
        if (listed.refused) {
            notAnswering();
            again = false;  // the next wake-up lists again
            return;
        }
        if (std::exchange(silent, false)) {
            log.info("jobs.answering", {{"dir", directory}});
        }
        DirectorySnapshot current = listed.snapshot;
        for (const auto& name : listed.refusedNames) {
            // Not looked at: as it was.
            if (const auto known = old.find(name); known != old.end()) {
                current.emplace(name, known->second);
            }
        }
        compare(std::move(current), byEvents);
        if (std::exchange(again, false)) {
            list();
        }
    }

    void notAnswering() REQUIRES(mutex) {
        if (!std::exchange(silent, true)) {
            log.error("jobs.notAnswering", {{"dir", directory}});
        }
    }

    void compare(DirectorySnapshot current, bool foundByEvents) REQUIRES(mutex) {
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
            return;
        }
        {
            const MutexLock diagLock(diag->mutex);
            ++(foundByEvents ? diag->values.changesFoundAfterFSEvents : diag->values.changesFoundAfterPoll);
        }
        log.debug("jobs.changed", {{"files", joinNames(changed)}});
        debouncer->schedule(changed);
    }

    void stop() {
        {
            const MutexLock lock(mutex);
            if (stopped) {
                return;
            }
            stopped = true;
        }
        wakes->cancel();
        debouncer->cancel();
        continuation.finish();
        if (ownsVolumes) {
            // Nothing comes back after this (the watcher only hops, so this
            // may come from any thread).
            volumes->close();
        }
    }

    const WatchExecutor executor;
    const std::shared_ptr<VolumeCalls> volumes;
    const bool ownsVolumes;
    const std::string directory;
    const std::string fileExtension;
    const std::shared_ptr<Diagnostics> diag;
    const StreamContinuation<JobsReloadEvent> continuation;
    const TesselLog log;
    std::shared_ptr<WakePending> fsPending = std::make_shared<WakePending>();
    // Set once, before any wake-up.
    std::unique_ptr<WakeIterator> wakes;
    std::unique_ptr<ReloadDebouncer> debouncer;

    Mutex mutex;
    bool stopped GUARDED_BY(mutex) = false;
    DirectorySnapshot old GUARDED_BY(mutex);
    // A listing on its way, whether a wake-up came meanwhile, and whether
    // the folder does not answer.
    bool listing GUARDED_BY(mutex) = false;
    bool again GUARDED_BY(mutex) = false;
    bool silent GUARDED_BY(mutex) = false;
    // Numbers the listings; the one whose folder call outlived its
    // time-out, until it returns (0: none).
    std::uint64_t listings GUARDED_BY(mutex) = 0;
    std::uint64_t hungListing GUARDED_BY(mutex) = 0;
    bool byFileSystemEvents GUARDED_BY(mutex) = false;
};

JobsDirWatcher::Prepared JobsDirWatcher::prepare(const WatchExecutor& executor, const std::string& directory,
                                                 std::string fileExtension, double latency,
                                                 BatchStreamFactory makeBatches) {
    Prepared prepared;
    prepared.fileExtension = std::move(fileExtension);
    const bool systemWatch = !makeBatches;
    {
        const PathCall call(directory);
        if (!call) {
            throw WatcherError(WatcherError::Kind::notAnswering, directory);
        }
        prepared.directory = resolved(directory);
    }
    {
        const PathCall call(prepared.directory);
        if (!call) {
            throw WatcherError(WatcherError::Kind::notAnswering, prepared.directory);
        }
        struct stat st {};
        if (::stat(prepared.directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            throw WatcherError(WatcherError::Kind::directoryMissing, prepared.directory);
        }
    }
    if (!makeBatches) {
        makeBatches = fsEventBatches;
    }
    prepared.batches = makeBatches(executor, {prepared.directory}, latency);
    if (!prepared.batches) {
        throw WatcherError(WatcherError::Kind::streamFailed, prepared.directory);
    }
    // Taken after the watch runs: a change made in between is either in the
    // snapshot or reported by the watch.
    FolderListing listing = listFolder(prepared.directory, prepared.fileExtension, executor.stat);
    if (listing.refused) {
        throw WatcherError(WatcherError::Kind::notAnswering, prepared.directory);
    }
    prepared.initial = std::move(listing.snapshot);
    prepared.watchSeesEveryChange =
        systemWatch &&
        MountTable::kernelSeesEveryChange(executor.mountTable()->mountOf(prepared.directory).fsType);
    return prepared;
}

JobsDirWatcher::JobsDirWatcher(const WatchExecutor& executor, const std::string& directory,
                               std::string fileExtension, double debounce, double latency,
                               double pollInterval, BatchStreamFactory makeBatches)
    : JobsDirWatcher(executor,
                     prepare(executor, directory, std::move(fileExtension), latency, std::move(makeBatches)),
                     debounce, pollInterval) {}

JobsDirWatcher::JobsDirWatcher(const WatchExecutor& executor, Prepared prepared, double debounce,
                               double pollInterval)
    : directory_(std::move(prepared.directory)),
      fileExtension_(std::move(prepared.fileExtension)),
      diag_(std::make_shared<Diagnostics>()) {
    std::shared_ptr<BatchStream> batches = prepared.batches ? prepared.batches() : nullptr;
    if (!batches) {
        throw WatcherError(WatcherError::Kind::streamFailed, directory_);
    }
    auto made = makeStream<JobsReloadEvent>(StreamBuffering::unbounded);
    events_ = std::move(made.first);
    const StreamContinuation<JobsReloadEvent> continuation = made.second;
    core_ = std::make_shared<Core>(executor, directory_, fileExtension_, diag_, std::move(prepared.initial),
                                   continuation);
    core_->debouncer = std::make_unique<ReloadDebouncer>(
        wholeMilliseconds(debounce),
        [continuation](JobsReloadEvent event) { continuation.yield(std::move(event)); }, executor);

    WakeSource source;
    source.events = std::move(batches);
    source.pollInterval = pollInterval;
    source.eventsSeeEveryChange = prepared.watchSeesEveryChange;
    source.fsPending = core_->fsPending;
    source.executor = executor;
    source.accept = [directory = directory_, extension = fileExtension_, diag = diag_](const Batch& batch) {
        const bool relevant = isRelevantBatch(batch, directory, extension);
        const MutexLock lock(diag->mutex);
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
    core_->wakes = source.makeIterator();
    core_->wakes->wakes()->setOnReady([weak = std::weak_ptr<Core>(core_)] {
        if (auto core = weak.lock()) {
            core->drainWakes();
        }
    });
}

JobsDirWatcher::~JobsDirWatcher() {
    stop();
}

WatcherDiagnostics JobsDirWatcher::diagnostics() const {
    const MutexLock lock(diag_->mutex);
    return diag_->values;
}

void JobsDirWatcher::stop() {
    core_->stop();
}

}  // namespace marnow
