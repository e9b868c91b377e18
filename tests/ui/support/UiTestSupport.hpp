// Helpers of the app's tests (model and sessions, run under a
// QCoreApplication; see main.cpp).
//
//   awaitFuture(f)        spins the GUI thread's event loop until `f`
//                         finishes and gives its result; fails the test and
//                         throws after the time-out
//   awaitFailure(f)       spins until `f` finishes and throws what it holds
//                         (a test failure when it holds none)
//   awaitCondition(fn)    the same for a condition
//   HeldTasks             a TaskRunner whose tasks wait until the test runs
//                         them, in any order (the work is the product's)
//   AtOnceTasks           a TaskRunner that does each task inside start():
//                         work the pool finished before the caller attached
//                         what follows it
//   AnsweredAtOnce        a control client whose answer (success, an empty
//                         object) is in before the future is handed back
//   postedEventRuns()     whether an event posted to the GUI thread now is
//                         processed within a second: the window stays
//                         responsive while work is parked elsewhere
//   Gate                  a stand-in's wait: pass() blocks the calling
//                         thread until the test opens the gate (or 5 s
//                         pass, so that a call made on the GUI thread ends
//                         the test instead of hanging it); its end opens it
//                         and waits for the callers to leave
//   DeadMount             a stand-in's wait with no time limit: a mount
//                         that stopped answering until the test revives it
//                         (the destructor does, and waits for the callers
//                         to leave, so that no thread waits on after the
//                         test nor wakes to find the mount gone)
//   TimerSleep            a Sleep whose waits end only when the test ends
//                         them (expireAll) or they are cancelled: the
//                         virtual clock of a time limit
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFuture>
#include <QPromise>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/JobControlClient.hpp"
#include "MarnowUI/sessions/Sleep.hpp"

namespace marnow::ui::test {

struct TimedOut : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Processes events until `condition` holds; false after `limit`.
bool spinUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

inline void awaitCondition(const std::function<bool()>& condition, const char* what,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!spinUntil(condition, limit)) {
        ADD_FAILURE() << "timed out waiting for " << what;
        throw TimedOut(what);
    }
}

template <typename T>
T awaitFuture(QFuture<T> future, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    awaitCondition([&] { return future.isFinished(); }, "a future", limit);
    if constexpr (!std::is_void_v<T>) {
        if (future.isCanceled() || future.resultCount() == 0) {
            ADD_FAILURE() << "the future finished without a result";
            throw TimedOut("no result");
        }
        return future.result();
    }
}

template <typename T>
void awaitFailure(QFuture<T> future, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    awaitCondition([&] { return future.isFinished(); }, "a future", limit);
    future.waitForFinished();
    ADD_FAILURE() << "the future finished without an exception";
}

// Lets the event loop run for a while (queued continuations of finished
// futures run then).
void processEventsFor(std::chrono::milliseconds duration);

bool postedEventRuns(std::chrono::milliseconds limit = std::chrono::seconds(1));

class Gate {
  public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    // Opens, and waits until every caller has left pass(): a caller still
    // waking up must not find its gate gone.
    ~Gate();
    // Waits until open() (at most 5 s); counts the callers.
    void pass() const;
    void open();
    // How many callers have come to the gate.
    int arrivals() const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    mutable std::condition_variable left_;
    mutable int arrivals_ = 0;
    mutable int inside_ = 0;
    bool open_ = false;
};

class DeadMount {
  public:
    DeadMount() = default;
    DeadMount(const DeadMount&) = delete;
    DeadMount& operator=(const DeadMount&) = delete;
    // Revives, and waits until every caller has left pass().
    ~DeadMount();
    // Blocks the calling thread until revive(); counts the callers.
    void pass() const;
    void revive();
    int arrivals() const;
    // Callers waiting now.
    int waiting() const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable revived_;
    mutable std::condition_variable left_;
    mutable int arrivals_ = 0;
    mutable int waiting_ = 0;
    bool alive_ = false;
};

class TimerSleep final : public Sleep {
  public:
    QFuture<void> after(double seconds, const Cancellation& cancel = Cancellation()) override;
    // Ends every wait not ended yet, as if its time had come.
    void expireAll();
    // Waits neither ended nor cancelled.
    std::size_t running() const;
    std::vector<double> requested;

  private:
    std::vector<std::shared_ptr<QPromise<void>>> waits_;
};

class HeldTasks final : public TaskRunner {
  public:
    void start(std::function<void()> job) override;
    std::size_t size() const;
    // Runs the held task at `index` (in start order among those still held) on
    // this thread and removes it.
    void run(std::size_t index);
    void runAll();

  private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
};

class AtOnceTasks final : public TaskRunner {
  public:
    void start(std::function<void()> job) override { job(); }
};

class AnsweredAtOnce final : public JobControlClient {
  public:
    QFuture<CtlSendResult> send(const IPCRequest& request) const override;
};

}  // namespace marnow::ui::test
