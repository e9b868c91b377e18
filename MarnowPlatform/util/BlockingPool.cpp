#include "MarnowPlatform/util/BlockingPool.hpp"

#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "MarnowPlatform/linux/ThreadName.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {

struct BlockingPool::State {
    struct Item {
        Ticket ticket;
        std::function<void()> work;
    };

    std::string name;
    std::size_t width;
    std::chrono::milliseconds idleExit;
    std::size_t maxOverdue;
    mutable Mutex mutex;
    CondVar ready;
    std::deque<Item> queue GUARDED_BY(mutex);
    // The work in progress, by ticket: true once it was let go.
    std::map<Ticket, bool> running GUARDED_BY(mutex);
    // Queued work let go before it began: it begins let go.
    std::set<Ticket> overdueQueued GUARDED_BY(mutex);
    Ticket nextTicket GUARDED_BY(mutex) = 1;
    std::size_t threads GUARDED_BY(mutex) = 0;
    std::size_t idle GUARDED_BY(mutex) = 0;
    std::size_t overdue GUARDED_BY(mutex) = 0;
    bool closed GUARDED_BY(mutex) = false;

    // Threads that count against the width.
    std::size_t counted() const REQUIRES(mutex) { return threads - overdue; }
    // Counts one more thread when queued work waits, no thread is idle and
    // the width has room (the caller then starts it).
    bool claimThread() REQUIRES(mutex) {
        if (closed || queue.empty() || idle > 0 || counted() >= width) {
            return false;
        }
        ++threads;
        return true;
    }
};

BlockingPool::BlockingPool(std::string threadName, std::size_t width, std::chrono::milliseconds idleExit,
                           std::size_t maxOverdue)
    : width_(width < 1 ? 1 : width), state_(std::make_shared<State>()) {
    state_->name = std::move(threadName);
    state_->width = width_;
    state_->idleExit = idleExit;
    state_->maxOverdue = maxOverdue;
}

BlockingPool::~BlockingPool() {
    {
        const MutexLock lock(state_->mutex);
        state_->closed = true;
        state_->queue.clear();
    }
    state_->ready.notifyAll();
}

bool BlockingPool::startThread(const std::shared_ptr<State>& shared) {
    try {
        std::thread([shared] { serve(shared); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

BlockingPool::Ticket BlockingPool::post(std::function<void()> work) {
    State& state = *state_;
    UniqueMutexLock lock(state.mutex);
    if (state.closed) {
        return 0;
    }
    const Ticket ticket = state.nextTicket++;
    state.queue.push_back(State::Item{ticket, std::move(work)});
    // An idle thread takes one piece of work: work beyond the idle threads
    // (which may not have woken for the work before) gets a new thread while
    // the width has room.
    const bool wake = state.idle > 0;
    if (state.idle >= state.queue.size() || state.counted() >= state.width) {
        lock.unlock();
        if (wake) {
            state.ready.notifyOne();
        }
        return ticket;  // else a busy thread takes it next
    }
    ++state.threads;
    lock.unlock();
    if (wake) {
        state.ready.notifyOne();
    }
    if (!startThread(state_)) {
        // No new thread: the work waits for one that runs already; with none
        // at all it is dropped rather than left waiting for ever.
        lock.lock();
        --state.threads;
        if (state.threads == 0) {
            state.queue.clear();
        }
    }
    return ticket;
}

void BlockingPool::overdue(Ticket ticket) {
    State& state = *state_;
    UniqueMutexLock lock(state.mutex);
    const auto found = state.running.find(ticket);
    if (found == state.running.end()) {
        for (const auto& item : state.queue) {
            if (item.ticket == ticket) {
                state.overdueQueued.insert(ticket);
                break;
            }
        }
        return;
    }
    if (found->second || state.overdue >= state.maxOverdue) {
        return;
    }
    found->second = true;
    ++state.overdue;
    // The work behind it gets the place the overdue call held.
    if (state.claimThread()) {
        lock.unlock();
        const bool started = startThread(state_);
        lock.lock();
        if (!started) {
            --state.threads;
        }
    }
}

std::size_t BlockingPool::threads() const {
    const MutexLock lock(state_->mutex);
    return state_->threads;
}

std::size_t BlockingPool::overdueThreads() const {
    const MutexLock lock(state_->mutex);
    return state_->overdue;
}

void BlockingPool::serve(const std::shared_ptr<State>& shared) {
    State& state = *shared;
    nameCurrentThread(state.name);
    UniqueMutexLock lock(state.mutex);
    for (;;) {
        if (state.queue.empty() && !state.closed) {
            ++state.idle;
            const auto until = std::chrono::steady_clock::now() + state.idleExit;
            while (state.queue.empty() && !state.closed &&
                   state.ready.waitUntil(state.mutex, until) == std::cv_status::no_timeout) {
            }
            --state.idle;
            if (state.queue.empty() && !state.closed) {
                break;  // idle for idleExit
            }
        }
        if (state.queue.empty()) {
            break;  // closed
        }
        State::Item item = std::move(state.queue.front());
        state.queue.pop_front();
        const bool letGo = state.overdueQueued.erase(item.ticket) > 0 && state.overdue < state.maxOverdue;
        state.running.emplace(item.ticket, letGo);
        bool another = false;
        if (letGo) {
            ++state.overdue;
            another = state.claimThread();
        }
        lock.unlock();
        if (another && !startThread(shared)) {
            const MutexLock undo(state.mutex);
            --state.threads;
        }
        try {
            item.work();
        } catch (...) {
        }
        item.work = nullptr;
        lock.lock();
        const auto found = state.running.find(item.ticket);
        if (found != state.running.end()) {
            if (found->second) {
                --state.overdue;
            }
            state.running.erase(found);
        }
        // A thread let go and back again leaves when the others fill the
        // width meanwhile.
        if (state.counted() > state.width) {
            break;
        }
    }
    --state.threads;
}

}  // namespace marnow
