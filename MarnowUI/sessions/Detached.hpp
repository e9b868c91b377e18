// Detached tasks: slow work (socket exchanges, reading many files) runs on
// a pool of its purpose over copies of what it needs and returns a plain
// value; it never touches a session. The session awaits the value with
// queuedThen(future, session, continuation): the continuation runs queued on
// the GUI thread, and not at all once the session is gone (a result published
// into a closed sheet is dropped).
//
//   QFuture<RunsView> f = detached(*tasks_, [label, dir, zone] { return RunsView::load(label, dir, zone); });
//   queuedThen(f, this, [this, token](RunsView runs) { if (token == generation_) publish(runs); });
//
// future.then(session, continuation) is not the same: when the work has
// already finished by the time `then` is called on the GUI thread, Qt runs
// the continuation at once, inside the call that started the work (a
// refresh would publish and clear its `loading` before it returns).
//
// A TaskRunner says where the work runs. The app has one pool per purpose,
// so that one kind of work that stops answering never holds up another:
//   TaskRunner::control()  the exchanges with the daemon and the privileged
//                          helper over their sockets (each bounded by its
//                          client's time-out)
//   TaskRunner::files()    reading and writing files (job files, the ledger,
//                          settings, logs, scripts), which may sit on a
//                          network mount that stops answering
//   TaskRunner::pool()     the rest: programs the app runs (systemctl, git,
//                          the syntax checkers, xdg-mime), the password
//                          check, the update check
// Tests hold tasks back and run them in the order a case needs
// (tests/ui/support), the work itself being the product's.
//
// BoundedTask: a task out on a runner whose waiters give up after a time
// limit (waitWithin, below). Once a waiter gave up, outlasted() tells the
// runner that the work may never return: its thread no longer counts
// against the pool's limit (the pool starts another in its place) until the
// work returns, when the pool counts it again. A read of a mount that never
// answers then holds a thread of its own, and the pool's other work goes on.
//
// waitWithin(future, seconds, sleep, context): the future's value, or none
// once `seconds` of `sleep` passed first; decided on `context`'s thread (the
// GUI thread: Sleep is its).
//
// CoalescedRead: one read of a kind out at a time. read() hands each caller
// a future of its own that the read out finishes, or starts a new read
// through the runner.
// For reads asked again and again (a status on every activation of the
// app): a service manager that does not answer then holds one pool thread,
// not one per activation, and the other work of the pool goes on.
//
// The pools are created on first use and never destroyed, so that an
// exchange still waiting for its time-out does not hold up the end of the
// process.
#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "MarnowUI/sessions/Sleep.hpp"

namespace marnow::ui {

// The pools behind TaskRunner::pool(), control() and files().
QThreadPool& appThreadPool();
QThreadPool& controlThreadPool();
QThreadPool& fileThreadPool();

class TaskRunner {
  public:
    virtual ~TaskRunner() = default;
    // Runs `job` some time later on some thread; `job` never throws.
    virtual void start(std::function<void()> job) = 0;
    // Any thread. A job of this runner outlasted the time its caller waits
    // and may never return: its thread stops counting against the runner's
    // limit (a pool starts another in its place). Each release() is
    // followed by one reclaim(), called by that job's thread when it
    // returns after all. Runners without a limit do nothing.
    virtual void release() {}
    virtual void reclaim() {}

    // The runner over appThreadPool() (programs, the password check, the
    // update check); one shared instance.
    static std::shared_ptr<TaskRunner> pool();
    // The runner over controlThreadPool(): socket exchanges with the daemon
    // and the helper.
    static std::shared_ptr<TaskRunner> control();
    // The runner over fileThreadPool(): reading and writing files.
    static std::shared_ptr<TaskRunner> files();
    // A new runner that runs its jobs one at a time, in the order they were
    // started, on a thread of its own (work that must not overlap, such as
    // the read-modify-write of one file). Destroying it waits for the jobs
    // already started.
    static std::shared_ptr<TaskRunner> serial();
};

// Runs `work` (copied) through `runner`; the future gets its value, or the
// exception it threw.
template <typename Work>
auto detached(TaskRunner& runner, Work work) -> QFuture<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    runner.start([promise, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
            } else {
                promise->addResult(work());
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

template <typename T>
class CoalescedRead {
  public:
    CoalescedRead(std::function<T()> work, std::shared_ptr<TaskRunner> runner)
        : state_(std::make_shared<State>()), runner_(std::move(runner)) {
        state_->work = std::move(work);
    }

    // Any thread. Every call gets a future of its own (a future holds one
    // continuation), finished with the value of the read that is out, or of
    // a new one started through the runner.
    QFuture<T> read() {
        auto promise = std::make_shared<QPromise<T>>();
        QFuture<T> mine = promise->future();
        promise->start();
        bool start = false;
        {
            const std::lock_guard lock(state_->mutex);
            state_->waiting.push_back(promise);
            start = !state_->out;
            state_->out = true;
        }
        if (start) {
            runner_->start([state = state_] {
                std::optional<T> value;
                std::exception_ptr error;
                try {
                    value.emplace(state->work());
                } catch (...) {
                    error = std::current_exception();
                }
                std::vector<std::shared_ptr<QPromise<T>>> waiting;
                {
                    const std::lock_guard lock(state->mutex);
                    waiting.swap(state->waiting);
                    state->out = false;
                }
                for (const auto& each : waiting) {
                    if (error) {
                        each->setException(error);
                    } else {
                        each->addResult(*value);
                    }
                    each->finish();
                }
            });
        }
        return mine;
    }

  private:
    struct State {
        std::function<T()> work;
        std::mutex mutex;
        bool out = false;
        std::vector<std::shared_ptr<QPromise<T>>> waiting;
    };
    std::shared_ptr<State> state_;
    std::shared_ptr<TaskRunner> runner_;
};

namespace detail {

// Calls `handle(future)` once `future` has finished, on `context`'s thread
// from its event loop (never before this returns); once `context` is gone
// first, `handle` is destroyed uncalled, on that thread. Call on `context`'s
// thread.
//
// The work's thread never touches the context: the future posts to a watcher
// that is the context's child, and the future's own lock keeps that watcher
// from going while a post to it is under way (QFutureWatcher). Posting to
// the context itself after asking whether it is still there races with its
// destruction on its own thread; posting to an object that outlives it
// leaves the events behind for the application's end, whose deletion of them
// under its lock would finish their promises and post again.
template <typename T, typename Handler>
void whenFinished(QFuture<T> future, QObject* context, Handler handle) {
    auto* watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, handle = std::move(handle)]() mutable {
                         // Once: the handler may end the context, the
                         // watcher's parent; the watcher then goes after
                         // it returns.
                         QObject::disconnect(watcher, nullptr, watcher, nullptr);
                         watcher->setParent(nullptr);
                         watcher->deleteLater();
                         Handler call = std::move(handle);
                         call(watcher->future());
                     });
    watcher->setFuture(std::move(future));
}

// Whether a continuation takes the finished future itself (and so sees its
// exception) rather than its value.
template <typename T, typename Continuation>
inline constexpr bool takesFuture = std::is_invocable_v<Continuation&, QFuture<T>>;

template <typename T, typename Continuation, bool = takesFuture<T, Continuation>>
struct ContinuationResult {
    using type = std::invoke_result_t<Continuation&, QFuture<T>>;
};

template <typename T, typename Continuation>
struct ContinuationResult<T, Continuation, false> {
    using type = std::invoke_result_t<Continuation&, T>;
};

template <typename Continuation>
struct ContinuationResult<void, Continuation, false> {
    using type = std::invoke_result_t<Continuation&>;
};

}  // namespace detail

// Calls `continuation` with `future`'s value (nothing for a void future), or
// with the finished future itself when it takes one, on `context`'s thread,
// from its event loop, never before this returns. The result is the
// continuation's; an exception of `future` (unless the continuation takes
// the future and so sees it) or of the continuation passes to it. Once
// `context` is gone, or when `future` is canceled without an exception, the
// continuation is not called and the result is canceled.
template <typename T, typename Continuation>
auto queuedThen(QFuture<T> future, QObject* context, Continuation continuation) {
    using Result = typename detail::ContinuationResult<T, Continuation>::type;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> chained = promise->future();
    promise->start();
    auto deliver = [promise, continuation = std::move(continuation)](QFuture<T> done) mutable {
        try {
            if constexpr (detail::takesFuture<T, Continuation>) {
                // The continuation reads the exception from the future.
                bool failed = false;
                try {
                    done.waitForFinished();
                } catch (...) {
                    failed = true;
                }
                if (!failed && done.isCanceled()) {
                    promise->future().cancel();
                    promise->finish();
                    return;
                }
                if constexpr (std::is_void_v<Result>) {
                    continuation(done);
                } else {
                    promise->addResult(continuation(done));
                }
            } else {
                // Throws what the work threw; a future canceled without one
                // has no value to pass on.
                done.waitForFinished();
                if (done.isCanceled()) {
                    promise->future().cancel();
                    promise->finish();
                    return;
                }
                if constexpr (std::is_void_v<T>) {
                    if constexpr (std::is_void_v<Result>) {
                        continuation();
                    } else {
                        promise->addResult(continuation());
                    }
                } else {
                    if constexpr (std::is_void_v<Result>) {
                        continuation(done.result());
                    } else {
                        promise->addResult(continuation(done.result()));
                    }
                }
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    };
    if (context == nullptr) {
        promise->future().cancel();
        promise->finish();
        return chained;
    }
    // Dropped with the context when it goes first: the promise, held by
    // `deliver` alone, then ends canceled.
    detail::whenFinished(std::move(future), context, std::move(deliver));
    return chained;
}

// A task out on a runner, for callers that wait for it with a time limit.
// Any thread. future() hands each caller a future of its own (a future
// keeps one continuation only), finished with the work's value or
// exception.
template <typename T>
class BoundedTask {
    static_assert(!std::is_void_v<T>, "a task with a value");

  public:
    template <typename Work>
    static std::shared_ptr<BoundedTask> start(std::shared_ptr<TaskRunner> runner, Work work) {
        auto task = std::shared_ptr<BoundedTask>(new BoundedTask(std::move(runner)));
        task->state_->runner->start([state = task->state_, work = std::move(work)]() mutable {
            std::optional<T> value;
            std::exception_ptr error;
            try {
                value.emplace(work());
            } catch (...) {
                error = std::current_exception();
            }
            std::vector<std::shared_ptr<QPromise<T>>> waiting;
            {
                const std::lock_guard lock(state->mutex);
                state->value = std::move(value);
                state->error = error;
                state->running = false;
                waiting.swap(state->waiting);
                if (state->released) {
                    state->runner->reclaim();
                }
            }
            for (const auto& promise : waiting) {
                State::fulfil(*state, *promise);
            }
        });
        return task;
    }

    QFuture<T> future() const {
        auto promise = std::make_shared<QPromise<T>>();
        QFuture<T> mine = promise->future();
        promise->start();
        const std::lock_guard lock(state_->mutex);
        if (state_->running) {
            state_->waiting.push_back(std::move(promise));
        } else {
            State::fulfil(*state_, *promise);
        }
        return mine;
    }
    bool isFinished() const {
        const std::lock_guard lock(state_->mutex);
        return !state_->running;
    }
    // Whether a waiter gave up on it while it ran.
    bool wasOutlasted() const {
        const std::lock_guard lock(state_->mutex);
        return state_->released;
    }

    // Any thread: a waiter gave up on the work. While it still runs, its
    // thread stops counting against the runner's limit (once).
    void outlasted() {
        const std::lock_guard lock(state_->mutex);
        if (state_->running && !state_->released) {
            state_->released = true;
            state_->runner->release();
        }
    }

  private:
    struct State {
        explicit State(std::shared_ptr<TaskRunner> r) : runner(std::move(r)) {}
        // With the work done: its value or exception.
        static void fulfil(const State& state, QPromise<T>& promise) {
            if (state.error) {
                promise.setException(state.error);
            } else {
                promise.addResult(*state.value);
            }
            promise.finish();
        }
        std::shared_ptr<TaskRunner> runner;
        mutable std::mutex mutex;
        bool running = true;
        bool released = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::shared_ptr<QPromise<T>>> waiting;
    };
    explicit BoundedTask(std::shared_ptr<TaskRunner> runner)
        : state_(std::make_shared<State>(std::move(runner))) {}

    std::shared_ptr<State> state_;
};

// One future for many callers: future() hands each a future of its own (a
// future keeps one continuation only), finished as `source` finishes: its
// value, its exception, or canceled. Any thread.
template <typename T>
class SharedResult {
  public:
    explicit SharedResult(QFuture<T> source) : state_(std::make_shared<State>()) {
        source.then(QtFuture::Launch::Sync, [state = state_](QFuture<T> done) {
            std::vector<std::shared_ptr<QPromise<T>>> waiting;
            {
                const std::lock_guard lock(state->mutex);
                state->done = done;
                state->finished = true;
                waiting.swap(state->waiting);
            }
            for (const auto& promise : waiting) {
                fulfil(done, *promise);
            }
        });
    }

    QFuture<T> future() const {
        auto promise = std::make_shared<QPromise<T>>();
        QFuture<T> mine = promise->future();
        promise->start();
        const std::lock_guard lock(state_->mutex);
        if (state_->finished) {
            fulfil(state_->done, *promise);
        } else {
            state_->waiting.push_back(std::move(promise));
        }
        return mine;
    }
    bool isFinished() const {
        const std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

  private:
    struct State {
        std::mutex mutex;
        bool finished = false;
        QFuture<T> done;
        std::vector<std::shared_ptr<QPromise<T>>> waiting;
    };
    static void fulfil(QFuture<T> done, QPromise<T>& promise) {
        try {
            done.waitForFinished();
            if (done.isCanceled() || done.resultCount() == 0) {
                promise.future().cancel();
            } else {
                promise.addResult(done.result());
            }
        } catch (...) {
            promise.setException(std::current_exception());
        }
        promise.finish();
    }

    std::shared_ptr<State> state_;
};

// The value of `future`, or none when `seconds` of `sleep` pass first. GUI
// thread (of `context`): decided there, from its event loop, never before
// this returns. An exception of `future` passes on; a future canceled
// without one, or a `context` gone, cancels the result.
template <typename T>
QFuture<std::optional<T>> waitWithin(QFuture<T> future, double seconds, Sleep& sleep, QObject* context) {
    static_assert(!std::is_void_v<T>, "wait for a value");
    struct Race {
        QPromise<std::optional<T>> promise;
        bool decided = false;
        Cancellation timer;
    };
    auto race = std::make_shared<Race>();
    race->promise.start();
    QFuture<std::optional<T>> result = race->promise.future();
    // Only the GUI thread holds the race (its timer is a QObject there):
    // the work's side keeps a weak reference, and the wait's continuation
    // keeps the race until the wait ends, which the value's arrival makes
    // it do at once.
    std::weak_ptr<Race> weak = race;
    if (context == nullptr) {
        race->promise.future().cancel();
        race->promise.finish();
        return result;
    }
    detail::whenFinished(std::move(future), context, [weak](QFuture<T> done) {
        const std::shared_ptr<Race> held = weak.lock();
        if (!held || held->decided) {
            return;
        }
        held->decided = true;
        held->timer.cancel();
        try {
            done.waitForFinished();
            if (done.isCanceled() || done.resultCount() == 0) {
                held->promise.future().cancel();
            } else {
                held->promise.addResult(std::optional<T>(done.result()));
            }
        } catch (...) {
            held->promise.setException(std::current_exception());
        }
        held->promise.finish();
    });
    queuedThen(sleep.after(seconds, race->timer), context, [race] {
        if (race->decided) {
            return;
        }
        race->decided = true;
        race->promise.addResult(std::optional<T>());
        race->promise.finish();
    });
    return result;
}

}  // namespace marnow::ui
