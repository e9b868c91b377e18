#include "MarnowUI/sessions/Sleep.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QPromise>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "MarnowUI/sessions/MainThread.hpp"

namespace marnow::ui {

Cancellation::Cancellation() : state_(std::make_shared<CancellationSignal>()) {}

void Cancellation::cancel() {
    requireMainThread("Cancellation::cancel");
    if (!state_->cancelled) {
        state_->cancelled = true;
        Q_EMIT state_->triggered();
    }
}

bool Cancellation::isCancelled() const {
    return state_->cancelled;
}

namespace {

QFuture<void> finishedFuture() {
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

// One wait in progress: owns the timer (a timerfd, or a QTimer when no
// timerfd can be made) and the promise; deletes itself once finished.
class PendingSleep final : public QObject {
  public:
    PendingSleep(double seconds, const Cancellation& cancel) {
        promise_.start();
        QObject::connect(cancel.signal(), &CancellationSignal::triggered, this, &PendingSleep::finish);
        fd_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd_ >= 0 && arm(seconds)) {
            notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
            QObject::connect(notifier_, &QSocketNotifier::activated, this, &PendingSleep::expired);
            return;
        }
        // No timerfd (a kernel without CLOCK_BOOTTIME): the monotonic clock.
        qWarning("sleep: timerfd unavailable (%s); waiting on the monotonic clock", std::strerror(errno));
        closeTimer();
        const double ms = std::ceil(seconds * 1000.0);
        QTimer::singleShot(static_cast<int>(std::min(ms, 2.0e9)), this, &PendingSleep::finish);
    }
    ~PendingSleep() override { closeTimer(); }

    QFuture<void> future() { return promise_.future(); }

  private:
    bool arm(double seconds) {
        itimerspec spec{};
        const double capped = std::min(seconds, 1.0e9);
        spec.it_value.tv_sec = static_cast<time_t>(capped);
        spec.it_value.tv_nsec = static_cast<long>((capped - std::floor(capped)) * 1e9);
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) {
            spec.it_value.tv_nsec = 1;
        }
        return ::timerfd_settime(fd_, 0, &spec, nullptr) == 0;
    }

    void expired() {
        std::uint64_t expirations = 0;
        if (::read(fd_, &expirations, sizeof expirations) < 0 && errno == EAGAIN) {
            return;  // spurious wake-up: not due yet
        }
        finish();
    }

    void finish() {
        if (done_) {
            return;
        }
        done_ = true;
        closeTimer();
        promise_.finish();
        deleteLater();
    }

    void closeTimer() {
        if (notifier_ != nullptr) {
            notifier_->setEnabled(false);
            delete notifier_;
            notifier_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    QPromise<void> promise_;
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    bool done_ = false;
};

}  // namespace

QFuture<void> BoottimeSleep::after(double seconds, const Cancellation& cancel) {
    requireMainThread("BoottimeSleep::after");
    if (cancel.isCancelled() || !(seconds > 0)) {
        return finishedFuture();
    }
    auto* pending = new PendingSleep(seconds, cancel);
    return pending->future();
}

QFuture<void> ImmediateSleep::after(double seconds, const Cancellation&) {
    requireMainThread("ImmediateSleep::after");
    requested_.push_back(seconds);
    return finishedFuture();
}

}  // namespace marnow::ui
