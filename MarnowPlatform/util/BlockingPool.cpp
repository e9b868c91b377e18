#include "MarnowPlatform/util/BlockingPool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "MarnowPlatform/linux/ThreadName.hpp"

namespace marnow {

struct BlockingPool::State {
    std::string name;
    std::size_t width;
    std::chrono::milliseconds idleExit;
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool closed = false;
};

BlockingPool::BlockingPool(std::string threadName, std::size_t width, std::chrono::milliseconds idleExit)
    : width_(width < 1 ? 1 : width), state_(std::make_shared<State>()) {
    state_->name = std::move(threadName);
    state_->width = width_;
    state_->idleExit = idleExit;
}

BlockingPool::~BlockingPool() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->queue.clear();
    }
    state_->ready.notify_all();
}

void BlockingPool::post(std::function<void()> work) {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) {
        return;
    }
    state_->queue.push_back(std::move(work));
    if (state_->idle > 0) {
        lock.unlock();
        state_->ready.notify_one();
        return;
    }
    if (state_->threads >= state_->width) {
        return;  // a busy thread takes it next
    }
    ++state_->threads;
    lock.unlock();
    try {
        std::thread([state = state_] { serve(state); }).detach();
    } catch (const std::system_error&) {
        // No new thread: the work waits for one that runs already; with none
        // at all it is dropped rather than left waiting for ever.
        lock.lock();
        --state_->threads;
        if (state_->threads == 0) {
            state_->queue.clear();
        }
    }
}

std::size_t BlockingPool::threads() const {
    const std::lock_guard lock(state_->mutex);
    return state_->threads;
}

void BlockingPool::serve(const std::shared_ptr<State>& state) {
    nameCurrentThread(state->name);
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->queue.empty() && !state->closed) {
            ++state->idle;
            const bool woken = state->ready.wait_for(lock, state->idleExit,
                                                     [&] { return !state->queue.empty() || state->closed; });
            --state->idle;
            if (!woken) {
                break;  // idle for idleExit
            }
        }
        if (state->queue.empty()) {
            break;  // closed
        }
        std::function<void()> work = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        try {
            work();
        } catch (...) {
        }
        work = nullptr;
        lock.lock();
    }
    --state->threads;
}

}  // namespace marnow
