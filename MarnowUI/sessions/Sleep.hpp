// Sleep: the one way a session waits (the job editor's 1.2 s before a
// second reload, the job list's 10 s between refreshes).
//
// after(seconds, cancel) gives a future that finishes normally once the time
// has passed, or earlier as soon as `cancel` is cancelled; it never ends in
// the cancelled state, so a continuation attached with then() always runs
// (and looks at its own state to see whether to go on).
//
//   BoottimeSleep    a timerfd on CLOCK_BOOTTIME read through a
//                    QSocketNotifier on the GUI thread: time spent in suspend
//                    counts, as a wall-clock wait would
//   ImmediateSleep   for tests: finishes at once and records each duration
//
// GUI thread only. A Cancellation is a shared flag: copies cancel together,
// and cancelling twice is harmless.
#pragma once

#include <QFuture>
#include <QObject>
#include <memory>
#include <vector>

namespace marnow::ui {

class CancellationSignal final : public QObject {
    Q_OBJECT
  public:
    bool cancelled = false;
  Q_SIGNALS:
    void triggered();
};

class Cancellation {
  public:
    Cancellation();
    void cancel();
    bool isCancelled() const;
    // Emits triggered() once, when cancel() is first called.
    CancellationSignal* signal() const { return state_.get(); }

  private:
    std::shared_ptr<CancellationSignal> state_;
};

class Sleep {
  public:
    virtual ~Sleep() = default;
    // Finishes after `seconds` (at once for 0 or less, or when already
    // cancelled).
    virtual QFuture<void> after(double seconds, const Cancellation& cancel = Cancellation()) = 0;
};

class BoottimeSleep final : public Sleep {
  public:
    QFuture<void> after(double seconds, const Cancellation& cancel = Cancellation()) override;
};

class ImmediateSleep final : public Sleep {
  public:
    QFuture<void> after(double seconds, const Cancellation& cancel = Cancellation()) override;
    // Every duration asked for, in order.
    const std::vector<double>& requested() const { return requested_; }

  private:
    std::vector<double> requested_;
};

}  // namespace marnow::ui
