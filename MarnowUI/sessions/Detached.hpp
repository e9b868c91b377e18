// Detached tasks: slow work (socket exchanges, reading many files) runs on
// the app's one thread pool over copies of what it needs and returns a plain
// value; it never touches a session. The session awaits the value with
// future.then(session, continuation): the continuation runs queued on the
// GUI thread, and not at all once the session is gone (a result published
// into a closed sheet is dropped).
//
//   QFuture<RunsView> f = detached(*tasks_, [label, dir, zone] { return RunsView::load(label, dir, zone); });
//   f.then(this, [this, token](RunsView runs) { if (token == generation_) publish(runs); });
//
// A TaskRunner says where the work runs: TaskRunner::pool() is the app's
// pool; tests hold tasks back and run them in the order a case needs
// (tests/ui/support), the work itself being the product's.
//
// appThreadPool() is created on first use and never destroyed, so that an
// exchange still waiting for its time-out does not hold up the end of the
// process. Its size allows a dozen blocking control exchanges at once beside
// the file reading.
#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

namespace marnow::ui {

QThreadPool& appThreadPool();

class TaskRunner {
  public:
    virtual ~TaskRunner() = default;
    // Runs `job` some time later on some thread; `job` never throws.
    virtual void start(std::function<void()> job) = 0;

    // The runner over appThreadPool(); one shared instance.
    static std::shared_ptr<TaskRunner> pool();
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

}  // namespace marnow::ui
