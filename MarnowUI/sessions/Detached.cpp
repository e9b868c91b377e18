#include "MarnowUI/sessions/Detached.hpp"

#include <QThread>
#include <algorithm>

namespace marnow::ui {
namespace {

class PoolTaskRunner final : public TaskRunner {
  public:
    void start(std::function<void()> job) override { appThreadPool().start(std::move(job)); }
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

}  // namespace marnow::ui
