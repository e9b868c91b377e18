#include "MarnowPlatform/control/PeerCheckQueue.hpp"

#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "MarnowPlatform/linux/ThreadName.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {

struct PeerCheckQueue::State {
    struct Group {
        std::deque<std::function<void()>> queue;
        // When the running check began; nothing between checks.
        std::optional<double> runningSince;
    };

    std::shared_ptr<ControlClock> clock;
    double timeout = 0;
    std::size_t maxWaiting = 0;
    std::string threadName;
    mutable Mutex mutex;
    // The groups with a thread, by program.
    std::map<std::string, Group, std::less<>> groups GUARDED_BY(mutex);
    std::size_t waiting GUARDED_BY(mutex) = 0;
    bool closed GUARDED_BY(mutex) = false;
};

PeerCheckQueue::PeerCheckQueue(std::shared_ptr<ControlClock> clock, double timeout, std::size_t maxWaiting,
                               std::string threadName)
    : timeout_(timeout), state_(std::make_shared<State>()) {
    state_->clock = clock ? std::move(clock) : SystemControlClock::shared();
    state_->timeout = timeout;
    state_->maxWaiting = maxWaiting < 1 ? 1 : maxWaiting;
    state_->threadName = std::move(threadName);
}

PeerCheckQueue::~PeerCheckQueue() {
    std::map<std::string, State::Group, std::less<>> dropped;
    {
        const MutexLock lock(state_->mutex);
        state_->closed = true;
        state_->waiting = 0;
        for (auto& [program, group] : state_->groups) {
            // The checks waiting go with this queue (outside the lock: a
            // check's closure may own descriptors); the running ones end alone.
            dropped[program].queue.swap(group.queue);
        }
    }
}

PeerCheckQueue::Admission PeerCheckQueue::submit(const std::string& program, std::function<void()> check) {
    const double now = state_->clock->now();
    bool newGroup = false;
    {
        const MutexLock lock(state_->mutex);
        if (state_->closed) {
            return Admission::busy;
        }
        const auto found = state_->groups.find(program);
        if (found != state_->groups.end() && found->second.runningSince &&
            now - *found->second.runningSince > state_->timeout) {
            return Admission::stalled;
        }
        if (state_->waiting >= state_->maxWaiting) {
            return Admission::busy;
        }
        newGroup = found == state_->groups.end();
        state_->groups[program].queue.push_back(std::move(check));
        ++state_->waiting;
    }
    if (!newGroup) {
        return Admission::queued;  // its group's thread takes it in turn
    }
    try {
        std::thread([state = state_, program] { serve(state, program); }).detach();
        return Admission::queued;
    } catch (const std::system_error&) {
        std::deque<std::function<void()>> dropped;
        const MutexLock lock(state_->mutex);
        if (const auto found = state_->groups.find(program); found != state_->groups.end()) {
            state_->waiting -= std::min(state_->waiting, found->second.queue.size());
            dropped.swap(found->second.queue);
            state_->groups.erase(found);
        }
        return Admission::busy;
    }
}

void PeerCheckQueue::serve(const std::shared_ptr<State>& state, const std::string& program) {
    nameCurrentThread(state->threadName);
    for (;;) {
        std::function<void()> check;
        {
            const MutexLock lock(state->mutex);
            const auto found = state->groups.find(program);
            if (found == state->groups.end()) {
                return;
            }
            State::Group& group = found->second;
            group.runningSince.reset();
            if (group.queue.empty() || state->closed) {
                state->groups.erase(found);
                return;
            }
            check = std::move(group.queue.front());
            group.queue.pop_front();
            --state->waiting;
            group.runningSince = state->clock->now();
        }
        try {
            check();
        } catch (...) {
            // A check that throws answers nothing; its caller's wait ends it.
        }
        check = nullptr;  // what it holds goes before the next one begins
    }
}

std::size_t PeerCheckQueue::threads() const {
    const MutexLock lock(state_->mutex);
    return state_->groups.size();
}

std::size_t PeerCheckQueue::waiting() const {
    const MutexLock lock(state_->mutex);
    return state_->waiting;
}

}  // namespace marnow
