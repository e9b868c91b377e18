#include "tests/ui/support/UiTestSupport.hpp"

#include <QThread>

#include "MarnowUI/sessions/ReadyFuture.hpp"

namespace marnow::ui::test {

bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() >= limit.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::usleep(200);
    }
    return true;
}

void processEventsFor(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
}

bool postedEventRuns(std::chrono::milliseconds limit) {
    auto ran = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [ran] { *ran = true; }, Qt::QueuedConnection);
    return spinUntil([ran] { return *ran; }, limit);
}

Gate::~Gate() {
    std::unique_lock lock(mutex_);
    open_ = true;
    opened_.notify_all();
    left_.wait(lock, [this] { return inside_ == 0; });
}

void Gate::pass() const {
    std::unique_lock lock(mutex_);
    ++arrivals_;
    ++inside_;
    opened_.wait_for(lock, std::chrono::seconds(5), [this] { return open_; });
    --inside_;
    left_.notify_all();
}

void Gate::open() {
    {
        const std::lock_guard lock(mutex_);
        open_ = true;
    }
    opened_.notify_all();
}

int Gate::arrivals() const {
    const std::lock_guard lock(mutex_);
    return arrivals_;
}

void DeadMount::pass() const {
    std::unique_lock lock(mutex_);
    ++arrivals_;
    ++waiting_;
    revived_.wait(lock, [this] { return alive_; });
    --waiting_;
    left_.notify_all();
}

DeadMount::~DeadMount() {
    std::unique_lock lock(mutex_);
    alive_ = true;
    revived_.notify_all();
    left_.wait(lock, [this] { return waiting_ == 0; });
}

void DeadMount::revive() {
    const std::lock_guard lock(mutex_);
    alive_ = true;
    revived_.notify_all();
}

int DeadMount::arrivals() const {
    const std::lock_guard lock(mutex_);
    return arrivals_;
}

int DeadMount::waiting() const {
    const std::lock_guard lock(mutex_);
    return waiting_;
}

QFuture<void> TimerSleep::after(double seconds, const Cancellation& cancel) {
    requested.push_back(seconds);
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QObject::connect(cancel.signal(), &CancellationSignal::triggered, [promise] {
        if (!promise->future().isFinished()) {
            promise->finish();
        }
    });
    if (cancel.isCancelled()) {
        promise->finish();
    }
    waits_.push_back(promise);
    return promise->future();
}

void TimerSleep::expireAll() {
    const std::vector<std::shared_ptr<QPromise<void>>> waits = waits_;
    for (const auto& wait : waits) {
        if (!wait->future().isFinished()) {
            wait->finish();
        }
    }
}

std::size_t TimerSleep::running() const {
    std::size_t count = 0;
    for (const auto& wait : waits_) {
        count += wait->future().isFinished() ? 0 : 1;
    }
    return count;
}

void HeldTasks::start(std::function<void()> job) {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
}

std::size_t HeldTasks::size() const {
    const std::lock_guard lock(mutex_);
    return jobs_.size();
}

void HeldTasks::run(std::size_t index) {
    std::function<void()> job;
    {
        const std::lock_guard lock(mutex_);
        if (index >= jobs_.size()) {
            throw std::out_of_range("no held task at that index");
        }
        job = std::move(jobs_[index]);
        jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    job();
}

void HeldTasks::runAll() {
    while (size() > 0) {
        run(0);
    }
}

QFuture<CtlSendResult> AnsweredAtOnce::send(const IPCRequest& request) const {
    return readyFuture<CtlSendResult>(IPCResponse::success(request.id, JSONValue::object()));
}

}  // namespace marnow::ui::test
