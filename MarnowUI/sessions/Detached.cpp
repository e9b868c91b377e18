#include "MarnowUI/sessions/Detached.hpp"

#include <QThread>
#include <algorithm>

namespace marnow::ui {
namespace {

QThreadPool* makePool(const char* name, int threads) {
    auto* made = new QThreadPool();
    made->setObjectName(QString::fromLatin1(name));
    made->setMaxThreadCount(threads);
    return made;
}

class PoolTaskRunner final : public TaskRunner {
  public:
    explicit PoolTaskRunner(QThreadPool& pool) : pool_(pool) {}
    void start(std::function<void()> job) override { pool_.start(std::move(job)); }
    // A thread released without being reserved raises the pool's limit by
    // one until it is reserved again (QThreadPool::releaseThread).
    void release() override { pool_.releaseThread(); }
    void reclaim() override { pool_.reserveThread(); }

  private:
    QThreadPool& pool_;
};

class SerialTaskRunner final : public TaskRunner {
  public:
    SerialTaskRunner() {
        pool_.setObjectName(QStringLiteral("marnow-app-serial"));
        pool_.setMaxThreadCount(1);
    }
    ~SerialTaskRunner() override { pool_.waitForDone(); }
    void start(std::function<void()> job) override { pool_.start(std::move(job)); }

  private:
    QThreadPool pool_;
};

}  // namespace

QThreadPool& appThreadPool() {
    static QThreadPool* pool = makePool("marnow-app-pool", std::max(8, QThread::idealThreadCount()));
    return *pool;
}

QThreadPool& controlThreadPool() {
    // A dozen blocking control exchanges at once (each ends by its time-out).
    static QThreadPool* pool = makePool("marnow-app-control", 12);
    return *pool;
}

QThreadPool& fileThreadPool() {
    static QThreadPool* pool = makePool("marnow-app-files", std::max(8, QThread::idealThreadCount()));
    return *pool;
}

std::shared_ptr<TaskRunner> TaskRunner::pool() {
    static const std::shared_ptr<TaskRunner> runner = std::make_shared<PoolTaskRunner>(appThreadPool());
    return runner;
}

std::shared_ptr<TaskRunner> TaskRunner::control() {
    static const std::shared_ptr<TaskRunner> runner = std::make_shared<PoolTaskRunner>(controlThreadPool());
    return runner;
}

std::shared_ptr<TaskRunner> TaskRunner::files() {
    static const std::shared_ptr<TaskRunner> runner = std::make_shared<PoolTaskRunner>(fileThreadPool());
    return runner;
}

std::shared_ptr<TaskRunner> TaskRunner::serial() {
    return std::make_shared<SerialTaskRunner>();
}

}  // namespace marnow::ui
