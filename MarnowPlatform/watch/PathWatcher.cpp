#include "MarnowPlatform/watch/PathWatcher.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace marnow {

namespace {

std::string withoutLastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : path;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        out += (out.empty() ? "" : ",") + item;
    }
    return out;
}

}  // namespace

std::string PathWatcher::nearestExistingDirectory(const std::string& path) {
    std::string folder = withoutLastComponent(path);
    while (folder != "/") {
        if (isDirectory(folder)) {
            return resolved(folder);
        }
        folder = withoutLastComponent(folder);
    }
    return "/";
}

std::vector<std::string> PathWatcher::watchRoots(const std::vector<std::string>& paths) {
    std::set<std::string> roots;
    for (const auto& path : paths) {
        roots.insert(nearestExistingDirectory(path));
    }
    return {roots.begin(), roots.end()};
}

PathWatcher::PathWatcher(const std::vector<std::string>& paths, double debounce, double latency,
                         double pollInterval, const Seams& seams)
    : debounce_(wholeMilliseconds(debounce)),
      latency_(latency),
      pollInterval_(pollInterval),
      clock_(seams.clock ? seams.clock : std::make_shared<ContinuousClock>()),
      makeStream_(seams.makeStream ? seams.makeStream : BatchStreamFactory(fsEventBatches)),
      log_(makeModuleLogger("watcher.paths")) {
    const std::set<std::string> unique(paths.begin(), paths.end());
    paths_.assign(unique.begin(), unique.end());
    auto made = makeStream<PathObservation>(StreamBuffering::unbounded);
    observations_ = std::move(made.first);
    continuation_ = made.second;
    task_ = std::jthread([this](const std::stop_token& stop) {
        run(stop);
        continuation_.finish();
    });
}

PathWatcher::~PathWatcher() {
    stop();
}

void PathWatcher::stop() {
    task_.request_stop();
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) {
        task_.join();
    }
    continuation_.finish();
}

void PathWatcher::run(const std::stop_token& stop) {
    ::pthread_setname_np(::pthread_self(), "marnow.paths");
    std::map<std::string, PathSignature> signatures;
    const auto checkPaths = [&] {
        for (const auto& path : paths_) {
            const PathSignature signature = PathSignature::read(path);
            const auto previous = signatures.find(path);
            if (previous != signatures.end() && previous->second == signature) {
                continue;
            }
            PathObservation observation;
            observation.path = path;
            observation.exists = signature.exists;
            if (previous != signatures.end()) {
                observation.kind = PathObservation::Kind::changed;
                observation.existenceChanged = previous->second.exists != signature.exists;
                previous->second = signature;
            } else {
                signatures.emplace(path, signature);
            }
            continuation_.yield(std::move(observation));
        }
    };

    std::vector<std::string> roots;
    std::unique_ptr<WakeIterator> wakes;
    const auto startWatching = [&](bool first) {
        roots = watchRoots(paths_);
        checkPaths();
        std::shared_ptr<BatchStream> batches;
        if (!roots.empty()) {
            // inotify does not look into subfolders: watched folders that
            // exist are watched themselves too.
            std::set<std::string> folders(roots.begin(), roots.end());
            for (const auto& path : paths_) {
                if (isDirectory(path)) {
                    folders.insert(path);
                }
            }
            batches = makeStream_({folders.begin(), folders.end()}, latency_);
        }
        checkPaths();
        if (first) {
            log_.info("paths.watching", {{"count", std::to_string(paths_.size())}});
        }
        if (!paths_.empty() && !batches) {
            log_.error("paths.fsevents.unavailable", {{"roots", joined(roots)}});
        }
        WakeSource source;
        source.events = std::move(batches);
        source.pollInterval = pollInterval_;
        source.clock = clock_;
        wakes = source.makeIterator();
    };

    if (stop.stop_requested()) {
        return;
    }
    startWatching(true);
    for (;;) {
        const std::optional<Wake> wake = wakes->wakes()->next(stop);
        if (!wake) {
            wakes.reset();
            if (stop.stop_requested()) {
                return;
            }
            startWatching(false);
            continue;
        }
        if (!clock_->sleepFor(debounce_, stop)) {
            return;
        }
        checkPaths();
        if (watchRoots(paths_) == roots) {
            continue;
        }
        wakes.reset();
        if (stop.stop_requested()) {
            return;
        }
        startWatching(false);
    }
}

}  // namespace marnow
