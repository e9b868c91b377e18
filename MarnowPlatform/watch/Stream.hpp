// Stream: a single-consumer stream of values between threads, as the
// watchers hand wake-ups, batches and events to each other.
//
// The producing end (StreamContinuation, copyable) offers values and may
// finish the stream; the consuming end (Stream, one reader, held through a
// shared_ptr) takes them in order. A finished stream gives the consumer what
// is buffered and then its end. A stream is terminated when it is finished,
// when the consumer cancels while waiting (next with a stop token), when the
// consumer calls terminate(), or when the consuming end is destroyed; the
// termination handler runs exactly once, on the thread that caused it, with no
// lock held. After termination offers are refused and next() gives the end.
//
// Buffering: `unbounded` keeps every value; `newestOne` keeps at most one
// waiting value, a newer offer replacing it.
//
// All operations are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {

enum class StreamBuffering { unbounded, newestOne };

template <class T>
class Stream;

namespace detail {

template <class T>
class StreamState {
  public:
    explicit StreamState(StreamBuffering buffering) : buffering_(buffering) {}

    bool offer(T value) {
        std::function<void()> ready;
        {
            const MutexLock lock(mutex_);
            if (finished_ || terminated_) {
                return false;
            }
            if (buffering_ == StreamBuffering::newestOne) {
                buffer_.clear();
            }
            buffer_.push_back(std::move(value));
            ready = onReady_;
        }
        ready_.notify_all();
        if (ready) {
            ready();
        }
        return true;
    }

    void finish() {
        std::function<void()> handler;
        std::function<void()> ready;
        {
            const MutexLock lock(mutex_);
            if (finished_ || terminated_) {
                return;
            }
            finished_ = true;
            handler = std::exchange(onTermination_, nullptr);
            ready = std::exchange(onReady_, nullptr);
        }
        ready_.notify_all();
        if (handler) {
            handler();
        }
        // A consumer that reads on this hook learns of the end as it learns
        // of a value: one that has taken every value before the end would
        // otherwise never look again.
        if (ready) {
            ready();
        }
    }

    // Runs `handler` (no lock held, on the offering thread) after each value
    // is offered, once at once, and once when the producer finishes the
    // stream; dropped when the stream ends.
    void setOnReady(std::function<void()> handler) {
        {
            const MutexLock lock(mutex_);
            if (finished_ || terminated_) {
                return;
            }
            onReady_ = handler;
        }
        if (handler) {
            handler();
        }
    }

    // A waiting value without waiting: value, ended, or timedOut for none yet.
    enum class Wait { value, ended, timedOut };
    Wait tryNext(std::optional<T>& out) {
        const MutexLock lock(mutex_);
        if (!buffer_.empty()) {
            out = std::move(buffer_.front());
            buffer_.pop_front();
            return Wait::value;
        }
        return finished_ || terminated_ ? Wait::ended : Wait::timedOut;
    }

    void terminate() {
        std::function<void()> handler;
        bool alreadyEnded = false;
        {
            const MutexLock lock(mutex_);
            alreadyEnded = finished_ || terminated_;
            terminated_ = true;
            buffer_.clear();
            handler = std::exchange(onTermination_, nullptr);
            onReady_ = nullptr;
        }
        ready_.notify_all();
        if (handler && !alreadyEnded) {
            handler();
        }
    }

    void setOnTermination(std::function<void()> handler) {
        {
            const MutexLock lock(mutex_);
            if (!finished_ && !terminated_) {
                onTermination_ = std::move(handler);
                return;
            }
        }
        if (handler) {
            handler();
        }
    }

    // Waits for a value or the end; a stop request terminates the stream.
    std::optional<T> next(std::stop_token stop) {
        bool cancelled = false;
        {
            const MutexLock lock(mutex_);
            ready_.wait(mutex_, stop,
                        [&]() REQUIRES(mutex_) { return !buffer_.empty() || finished_ || terminated_; });
            if (!buffer_.empty()) {
                T value = std::move(buffer_.front());
                buffer_.pop_front();
                return value;
            }
            cancelled = !finished_ && !terminated_ && stop.stop_requested();
        }
        if (cancelled) {
            terminate();
        }
        return std::nullopt;
    }

    // Waits at most `limit`; never terminates the stream.
    Wait nextFor(std::chrono::steady_clock::duration limit, std::optional<T>& out) {
        const MutexLock lock(mutex_);
        const bool woke = ready_.wait_for(
            mutex_, limit, [&]() REQUIRES(mutex_) { return !buffer_.empty() || finished_ || terminated_; });
        if (!buffer_.empty()) {
            out = std::move(buffer_.front());
            buffer_.pop_front();
            return Wait::value;
        }
        return woke ? Wait::ended : Wait::timedOut;
    }

    bool ended() const {
        const MutexLock lock(mutex_);
        return (finished_ && buffer_.empty()) || terminated_;
    }

  private:
    const StreamBuffering buffering_;
    mutable Mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<T> buffer_ GUARDED_BY(mutex_);
    bool finished_ GUARDED_BY(mutex_) = false;
    bool terminated_ GUARDED_BY(mutex_) = false;
    std::function<void()> onTermination_ GUARDED_BY(mutex_);
    std::function<void()> onReady_ GUARDED_BY(mutex_);
};

}  // namespace detail

// The producing end; any number of copies, from any thread.
template <class T>
class StreamContinuation {
  public:
    StreamContinuation() = default;
    explicit StreamContinuation(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}

    // Offers a value; false when the stream has ended (the value is dropped).
    bool yield(T value) const { return state_ && state_->offer(std::move(value)); }
    // Ends the stream after what is buffered. Repeated calls change nothing.
    void finish() const {
        if (state_) {
            state_->finish();
        }
    }

  private:
    std::shared_ptr<detail::StreamState<T>> state_;
};

// The consuming end; one reader at a time. Destroying it terminates the stream.
template <class T>
class Stream {
  public:
    explicit Stream(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}
    ~Stream() { state_->terminate(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // The next value, or nothing at the end. Blocks.
    std::optional<T> next() { return state_->next(std::stop_token{}); }
    // As next(); a stop request while waiting terminates the stream and gives
    // nothing, as a cancelled consumer does.
    std::optional<T> next(std::stop_token stop) { return state_->next(std::move(stop)); }

    enum class Wait { value, ended, timedOut };
    // Waits at most `limit` for a value (for tests and bounded consumers).
    Wait nextFor(std::chrono::steady_clock::duration limit, std::optional<T>& out) {
        return static_cast<Wait>(state_->nextFor(limit, out));
    }

    // True once the end has been or would be reached.
    bool ended() const { return state_->ended(); }
    // Cancels the stream from the consumer's side.
    void terminate() { state_->terminate(); }
    // Sets the handler run once at termination (at once if already ended).
    void setOnTermination(std::function<void()> handler) { state_->setOnTermination(std::move(handler)); }
    // For a consumer with no thread of its own: `handler` runs on the
    // offering thread, with no lock held, after every offer (and once at
    // once, for what waits already); it takes values with tryNext(). Dropped
    // when the stream ends; an empty handler removes it.
    void setOnReady(std::function<void()> handler) { state_->setOnReady(std::move(handler)); }
    // The next waiting value without blocking: value, ended, or timedOut
    // when none waits now.
    Wait tryNext(std::optional<T>& out) { return static_cast<Wait>(state_->tryNext(out)); }

  private:
    std::shared_ptr<detail::StreamState<T>> state_;
};

template <class T>
std::pair<std::shared_ptr<Stream<T>>, StreamContinuation<T>> makeStream(
    StreamBuffering buffering = StreamBuffering::unbounded) {
    auto state = std::make_shared<detail::StreamState<T>>(buffering);
    return {std::make_shared<Stream<T>>(state), StreamContinuation<T>(state)};
}

}  // namespace marnow
