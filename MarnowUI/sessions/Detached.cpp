#include "MarnowUI/sessions/Detached.hpp"

#include <QThread>
#include <algorithm>

namespace marnow::ui {
namespace {

class PoolTaskRunner final : public TaskRunner {
  public:
    void start(std::function<void()> job) override { appThreadPool().start(std::move(job)); }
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
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool();
        made->setObjectName(QStringLiteral("marnow-app-pool"));
        made->setMaxThreadCount(std::max(16, QThread::idealThreadCount()));
        return made;
    }();
    return *pool;
}

std::shared_ptr<TaskRunner> TaskRunner::pool() {
    static const std::shared_ptr<TaskRunner> runner = std::make_shared<PoolTaskRunner>();
    return runner;
}

std::shared_ptr<TaskRunner> TaskRunner::serial() {
    return std::make_shared<SerialTaskRunner>();
}

}  // namespace marnow::ui
