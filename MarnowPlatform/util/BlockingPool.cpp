#include "MarnowPlatform/util/BlockingPool.hpp"

#include <deque>
#include <system_error>
#include <thread>

#include "MarnowPlatform/linux/ThreadName.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {

struct BlockingPool::State {
    std::string name;
    std::size_t width;
    std::chrono::milliseconds idleExit;
    mutable Mutex mutex;
    CondVar ready;
    std::deque<std::function<void()>> queue GUARDED_BY(mutex);
    std::size_t threads GUARDED_BY(mutex) = 0;
    std::size_t idle GUARDED_BY(mutex) = 0;
    bool closed GUARDED_BY(mutex) = false;
};

BlockingPool::BlockingPool(std::string threadName, std::size_t width, std::chrono::milliseconds idleExit)
    : width_(width < 1 ? 1 : width), state_(std::make_shared<State>()) {
    state_->name = std::move(threadName);
    state_->width = width_;
    state_->idleExit = idleExit;
}

BlockingPool::~BlockingPool() {
    {
        const MutexLock lock(state_->mutex);
        state_->closed = true;
        state_->queue.clear();
    }
    state_->ready.notifyAll();
}

void BlockingPool::post(std::function<void()> work) {
    State& state = *state_;
    UniqueMutexLock lock(state.mutex);
    if (state.closed) {
        return;
    }
    state.queue.push_back(std::move(work));
    if (state.idle > 0) {
        lock.unlock();
        state.ready.notifyOne();
        return;
    }
    if (state.threads >= state.width) {
        return;  // a busy thread takes it next
    }
    ++state.threads;
    lock.unlock();
    try {
        std::thread([shared = state_] { serve(shared); }).detach();
    } catch (const std::system_error&) {
        // No new thread: the work waits for one that runs already; with none
        // at all it is dropped rather than left waiting for ever.
        lock.lock();
        --state.threads;
        if (state.threads == 0) {
            state.queue.clear();
        }
    }
}

std::size_t BlockingPool::threads() const {
    const MutexLock lock(state_->mutex);
    return state_->threads;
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
        std::function<void()> work = std::move(state.queue.front());
        state.queue.pop_front();
        lock.unlock();
        try {
            work();
        } catch (...) {
        }
        work = nullptr;
        lock.lock();
    }
    --state.threads;
}

}  // namespace marnow
