#include "MarnowPlatform/watchdog/Watchdog.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {
namespace {

// Whole seconds, truncated, as decimal text.
std::string wholeSeconds(double seconds) {
    const double whole = std::clamp(std::trunc(seconds), -9.2e18, 9.2e18);
    return std::to_string(static_cast<std::int64_t>(whole));
}

}  // namespace

struct Watchdog::State {
    State(double limitSeconds, StuckHandler handler, std::shared_ptr<WaitClock> waitClock)
        : limit(limitSeconds),
          onStuck(std::move(handler)),
          clock(std::move(waitClock)),
          log(makeModuleLogger("watchdog")),
          lastBeat(clock->now()) {}

    const double limit;
    const StuckHandler onStuck;
    const std::shared_ptr<WaitClock> clock;
    const TesselLog log;

    mutable Mutex mutex;
    WaitClock::Duration lastBeat GUARDED_BY(mutex);
    bool stopped GUARDED_BY(mutex) = false;
    bool fired GUARDED_BY(mutex) = false;
    bool started GUARDED_BY(mutex) = false;
};

Watchdog::Watchdog(double limit, StuckHandler onStuck, std::shared_ptr<WaitClock> clock)
    : state_(std::make_shared<State>(limit, std::move(onStuck), std::move(clock))) {}

Watchdog::~Watchdog() {
    stop();
    if (thread_.joinable()) {
        thread_.request_stop();
        if (thread_.get_id() == std::this_thread::get_id()) {
            // Destroyed from its own callback: the thread ends on its own and
            // keeps the state alive until then.
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

WaitClock::Duration Watchdog::interval(double limit) noexcept {
    const double seconds = std::clamp(limit * 0.25, 0.02, 1.0);
    return std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

void Watchdog::start() {
    if (!(state_->limit > 0)) {
        return;
    }
    {
        const MutexLock lock(state_->mutex);
        if (state_->started) {
            return;
        }
        state_->started = true;
        state_->lastBeat = state_->clock->now();
    }
    thread_ = std::jthread([state = state_, every = interval(state_->limit)](const std::stop_token& stop) {
        watch(state, every, stop);
    });
}

void Watchdog::beat() noexcept {
    const WaitClock::Duration now = state_->clock->now();
    const MutexLock lock(state_->mutex);
    state_->lastBeat = now;
}

void Watchdog::stop() noexcept {
    const MutexLock lock(state_->mutex);
    state_->stopped = true;
}

double Watchdog::limit() const noexcept {
    return state_->limit;
}

bool Watchdog::hasFired() const noexcept {
    const MutexLock lock(state_->mutex);
    return state_->fired;
}

void Watchdog::watch(const std::shared_ptr<State>& state, WaitClock::Duration interval,
                     const std::stop_token& stop) {
    ::pthread_setname_np(::pthread_self(), "marnow.watchdog");
    while (state->clock->sleepFor(interval, stop)) {
        WaitClock::Duration silence{};
        {
            const MutexLock lock(state->mutex);
            if (state->stopped) {
                return;
            }
            silence = state->clock->now() - state->lastBeat;
        }
        const double silentSeconds = std::chrono::duration<double>(silence).count();
        if (!(state->limit < silentSeconds)) {
            continue;
        }
        {
            const MutexLock lock(state->mutex);
            if (state->fired) {
                continue;
            }
            state->fired = true;
        }
        state->log.error("watchdog.stuck", {{"silentSeconds", wholeSeconds(silentSeconds)},
                                            {"limitSeconds", wholeSeconds(state->limit)}});
        state->onStuck(silentSeconds);
        return;
    }
}

}  // namespace marnow
