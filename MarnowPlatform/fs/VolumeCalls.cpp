#include "MarnowPlatform/fs/VolumeCalls.hpp"

#include <cerrno>
#include <limits>

namespace marnow {

namespace {

thread_local VolumeCalls::Scope* currentScope = nullptr;

int systemStat(const std::string& path, struct stat& out) {
    return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
}

}  // namespace

VolumeCalls::VolumeCalls(asio::io_context& io, std::shared_ptr<DaemonClock> clock, Options options)
    : io_(io),
      clock_(std::move(clock)),
      options_(std::move(options)),
      timeoutNanos_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   DaemonClock::roundedUpMilliseconds(options_.timeout))
                                                   .count())),
      mounts_(options_.mounts ? options_.mounts : std::make_shared<MountTable>()),
      // A call past its time-out is always let go: what bounds the threads
      // it holds is that no second call is made for its path or mount.
      pool_(std::make_shared<BlockingPool>(options_.threadName, options_.width, std::chrono::seconds(60),
                                           std::numeric_limits<std::size_t>::max())),
      log_(makeModuleLogger("volumes")) {}

std::shared_ptr<VolumeCalls> VolumeCalls::make(asio::io_context& io, std::shared_ptr<DaemonClock> clock,
                                               Options options) {
    return std::shared_ptr<VolumeCalls>(new VolumeCalls(io, std::move(clock), std::move(options)));
}

VolumeCalls::~VolumeCalls() = default;

void VolumeCalls::close() {
    std::map<Hop*, std::shared_ptr<Hop>> waiting;
    std::multimap<std::string, std::function<void()>> answeringWaits;
    DaemonTimerHandle watchdog;
    {
        const MutexLock lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        waiting.swap(waiting_);
        answeringWaits.swap(answeringWaits_);
        watchdog = std::move(watchdog_);
        armedFor_ = 0;
    }
    changed_.notifyAll();
    cancelTimer(watchdog);
    // Outside the lock: each hands its coroutine to the io_context unresumed.
    for (auto& [raw, hop] : waiting) {
        if (hop->drop) {
            hop->drop();
        }
    }
}

// ---- Calls ----

std::uint64_t VolumeCalls::begin(const std::string& path, const std::shared_ptr<Hop>& hop,
                                 const std::optional<MountPoint>& probeOf) {
    const std::string key = MountTable::lexicallyNormal(path);
    UniqueMutexLock lock(mutex_);
    for (;;) {
        if (closed_ || hung_.contains(key)) {
            return 0;
        }
        if (!probeOf && silentMountCount_ > 0) {
            const MountPoint mount = mounts_->mountOf(key);
            if (auto found = mountStates_.find(mount.id);
                found != mountStates_.end() && found->second.silent) {
                return 0;
            }
        }
        if (!live_.contains(key)) {
            break;
        }
        // No second call for a path whose call is out: wait until it returns
        // or outlives its time-out.
        const auto waiting = waitingOn_.insert(key);
        changed_.wait(mutex_);
        waitingOn_.erase(waiting);
    }
    const std::uint64_t id = nextId_++;
    Call& call = calls_[id];
    call.path = key;
    call.given = path;
    call.deadline = clock_->uptimeNanos() + timeoutNanos_;
    call.probeOf = probeOf;
    call.hop = hop;
    live_.emplace(key, id);
    armWatchdog(call.deadline);
    return id;
}

void VolumeCalls::end(std::uint64_t id) {
    {
        const MutexLock lock(mutex_);
        const auto found = calls_.find(id);
        if (found == calls_.end()) {
            return;
        }
        Call call = std::move(found->second);
        calls_.erase(found);
        if (call.probeOf) {
            if (auto state = mountStates_.find(call.probeOf->id); state != mountStates_.end()) {
                state->second.probing = false;
                if (!call.silent && !state->second.silent) {
                    mountStates_.erase(state);  // it answered in time
                }
            }
        }
        if (!call.silent) {
            // A watchdog left armed is replaced by the next hop's, or fires
            // once: cancelling it from here would post to the io_context.
            live_.erase(call.path);
        } else {
            if (auto hung = hung_.find(call.path); hung != hung_.end() && hung->second == id) {
                hung_.erase(hung);
            }
            // A call that returns shows its mount answers again.
            if (call.mount) {
                auto state = mountStates_.find(call.mount->id);
                if (state != mountStates_.end() && state->second.silent) {
                    state->second.silent = false;
                    --silentMountCount_;
                    const std::uint64_t now = clock_->uptimeNanos();
                    const auto seconds =
                        (now > state->second.since ? now - state->second.since : 0) / 1'000'000'000;
                    log_.info("mount.answering",
                              {{"mount", state->second.path}, {"seconds", std::to_string(seconds)}});
                }
                if (state != mountStates_.end() && !state->second.silent && !state->second.probing) {
                    mountStates_.erase(state);
                }
            }
            tellAnswering();
        }
    }
    changed_.notifyAll();
}

void VolumeCalls::armWatchdog(std::uint64_t deadline) {
    if (closed_ || (armedFor_ != 0 && armedFor_ <= deadline)) {
        return;
    }
    cancelTimer(watchdog_);
    armedFor_ = deadline;
    const std::uint64_t now = clock_->uptimeNanos();
    const auto delay = std::chrono::nanoseconds(deadline > now ? deadline - now : 0);
    watchdog_ = clock_->after(io_, std::max<DaemonClock::Duration>(delay, std::chrono::milliseconds(1)),
                              [weak = weak_from_this()] {
                                  if (auto self = weak.lock()) {
                                      self->watchdog();
                                  }
                              });
}

void VolumeCalls::watchdog() {
    {
        const MutexLock lock(mutex_);
        watchdog_.reset();
        armedFor_ = 0;
        if (closed_) {
            return;
        }
        const std::uint64_t now = clock_->uptimeNanos();
        std::uint64_t next = 0;
        for (auto& [id, call] : calls_) {
            if (call.silent) {
                continue;
            }
            if (call.deadline <= now) {
                expire(id, call);
            } else if (next == 0 || call.deadline < next) {
                next = call.deadline;
            }
        }
        if (next != 0) {
            armWatchdog(next);
        }
    }
    changed_.notifyAll();
}

void VolumeCalls::expire(std::uint64_t id, Call& call) {
    call.silent = true;
    live_.erase(call.path);
    hung_[call.path] = id;
    const MountPoint mount = call.probeOf ? *call.probeOf : mounts_->mountOf(call.path);
    call.mount = mount;
    MountState& state = mountStates_[mount.id];
    state.path = mount.path;
    if (call.probeOf || call.path == mount.path) {
        // The mount point itself does not answer: nothing on the mount does.
        if (!state.silent) {
            state.silent = true;
            state.since = clock_->uptimeNanos();
            ++silentMountCount_;
            log_.error("mount.notAnswering", {{"mount", mount.path}});
        }
    } else if (!state.silent && !state.probing) {
        probe(mount);
    }
    if (call.hop) {
        if (!call.hop->answered) {
            call.hop->answered = true;
            waiting_.erase(call.hop.get());
            deliver(call.hop->silent(call.given));
        }
        // The thread no longer counts against the pool's width.
        pool_->overdue(call.hop->ticket);
    }
}

void VolumeCalls::probe(const MountPoint& mount) {
    mountStates_[mount.id].probing = true;
    auto hop = std::make_shared<Hop>();
    hop->answered = true;  // nobody waits for a probe's answer
    // Counted until it returns, like the hops, though nothing comes back.
    if (options_.pending) {
        options_.pending->fetch_add(1);
    }
    hop->ticket = pool_->post([weak = weak_from_this(), hop, mount, pending = options_.pending] {
        if (auto self = weak.lock()) {
            Scope scope(self, hop);
            if (scope.enterProbe(mount)) {
                struct stat st {};
                (self->options_.stat ? self->options_.stat : VolumeStat(systemStat))(mount.path, st);
            } else {
                const MutexLock lock(self->mutex_);
                if (auto state = self->mountStates_.find(mount.id); state != self->mountStates_.end()) {
                    state->second.probing = false;
                }
            }
        }
        if (pending) {
            pending->fetch_sub(1);
        }
    });
}

bool VolumeCalls::deliver(std::function<void()> work) {
    if (closed_) {
        return false;
    }
    asio::post(io_, std::move(work));
    return true;
}

// ---- Hops ----

void VolumeCalls::beginHop(const std::shared_ptr<Hop>& hop) {
    if (options_.pending) {
        options_.pending->fetch_add(1);
    }
    const MutexLock lock(mutex_);
    if (closed_) {
        return;
    }
    waiting_.emplace(hop.get(), hop);
    if (io_.get_executor().running_in_this_thread()) {
        // Armed here, without a post, for the earliest deadline a call of
        // this hop can have; a timer left from calls that have all returned
        // is replaced.
        if (live_.empty() && armedFor_ != 0) {
            cancelTimer(watchdog_);
            armedFor_ = 0;
        }
        armWatchdog(clock_->uptimeNanos() + timeoutNanos_);
    }
}

bool VolumeCalls::answerQuietly(const std::shared_ptr<Hop>& hop) {
    const MutexLock lock(mutex_);
    if (hop->answered) {
        return false;
    }
    hop->answered = true;
    hop->quiet = true;
    waiting_.erase(hop.get());
    return true;
}

BlockingPool::Ticket VolumeCalls::post(const std::shared_ptr<Hop>& hop, std::function<void()> work) {
    const BlockingPool::Ticket ticket = pool_->post(std::move(work));
    const MutexLock lock(mutex_);
    hop->ticket = ticket;
    return ticket;
}

void VolumeCalls::finished(const std::shared_ptr<Hop>& hop, std::function<void(bool first)> deliverTo) {
    const MutexLock lock(mutex_);
    if (hop->quiet) {
        if (options_.pending) {
            options_.pending->fetch_sub(1);
        }
        return;
    }
    const bool first = !hop->answered;
    hop->answered = true;
    waiting_.erase(hop.get());
    deliver([pending = options_.pending, deliverTo = std::move(deliverTo), first] {
        // Counted until its answer is handled: work the answer starts is
        // counted before this is not, so a test on another thread never sees
        // an idle count in between.
        deliverTo(first);
        if (pending) {
            pending->fetch_sub(1);
        }
    });
}

// ---- What is silent ----

bool VolumeCalls::silent(const std::string& path) {
    const std::string key = MountTable::lexicallyNormal(path);
    const MutexLock lock(mutex_);
    return silentLocked(key);
}

void VolumeCalls::whenAnswering(const std::string& path, std::function<void()> then) {
    const std::string key = MountTable::lexicallyNormal(path);
    const MutexLock lock(mutex_);
    if (closed_) {
        return;
    }
    if (!silentLocked(key)) {
        deliver(std::move(then));
        return;
    }
    answeringWaits_.emplace(key, std::move(then));
}

void VolumeCalls::tellAnswering() {
    for (auto it = answeringWaits_.begin(); it != answeringWaits_.end();) {
        if (silentLocked(it->first)) {
            ++it;
            continue;
        }
        deliver(std::move(it->second));
        it = answeringWaits_.erase(it);
    }
}

bool VolumeCalls::silentLocked(const std::string& key) {
    if (hung_.contains(key)) {
        return true;
    }
    if (silentMountCount_ == 0) {
        return false;
    }
    const auto found = mountStates_.find(mounts_->mountOf(key).id);
    return found != mountStates_.end() && found->second.silent;
}

std::vector<std::string> VolumeCalls::silentPaths() const {
    const MutexLock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [path, id] : hung_) {
        out.push_back(path);
    }
    return out;
}

std::vector<std::string> VolumeCalls::silentMounts() const {
    const MutexLock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, state] : mountStates_) {
        if (state.silent) {
            out.push_back(state.path);
        }
    }
    return out;
}

std::size_t VolumeCalls::callsOut() const {
    const MutexLock lock(mutex_);
    return calls_.size();
}

std::size_t VolumeCalls::waiting() const {
    const MutexLock lock(mutex_);
    std::size_t count = 0;
    for (const std::string& key : waitingOn_) {
        count += live_.contains(key) ? 1 : 0;
    }
    return count;
}

std::size_t VolumeCalls::hungCalls() const {
    const MutexLock lock(mutex_);
    return hung_.size();
}

// ---- Scopes ----

VolumeCalls::Scope::Scope(std::shared_ptr<VolumeCalls> calls, std::shared_ptr<Hop> hop)
    : calls_(std::move(calls)), hop_(std::move(hop)), previous_(currentScope) {
    currentScope = this;
}

VolumeCalls::Scope::~Scope() {
    leave();
    currentScope = previous_;
}

bool VolumeCalls::Scope::enter(const std::string& path) {
    leave();
    if (!calls_) {
        return true;
    }
    current_ = calls_->begin(path, hop_, std::nullopt);
    if (current_ == 0 && silentPath_.empty()) {
        silentPath_ = path;
    }
    return current_ != 0;
}

bool VolumeCalls::Scope::enterProbe(const MountPoint& mount) {
    leave();
    current_ = calls_->begin(mount.path, hop_, mount);
    return current_ != 0;
}

bool VolumeCalls::Scope::answerQuietly() {
    leave();
    return calls_ && hop_ && calls_->answerQuietly(hop_);
}

void VolumeCalls::Scope::leave() {
    if (current_ != 0) {
        calls_->end(std::exchange(current_, 0));
    }
}

bool VolumeCalls::enterPath(const std::string& path) {
    return currentScope == nullptr || currentScope->enter(path);
}

void VolumeCalls::leavePath() {
    if (currentScope != nullptr) {
        currentScope->leave();
    }
}

}  // namespace marnow
