#include "MarnowUI/sessions/AppUpdater.hpp"

#include <QPromise>

#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/MainThread.hpp"

namespace marnow::ui {

AppUpdater::AppUpdater(std::optional<UpdateSettings> settings, std::shared_ptr<TaskRunner> tasks,
                       QObject* parent)
    : QObject(parent), settings_(std::move(settings)), tasks_(tasks ? std::move(tasks) : TaskRunner::pool()) {
    canCheck_ = settings_.has_value();
    QPromise<void> done;
    done.start();
    done.finish();
    read_ = done.future();
}

std::unique_ptr<AppUpdater> AppUpdater::forBundle(const std::string& bundle, QObject* parent,
                                                  std::shared_ptr<TaskRunner> reads) {
    auto updater = std::make_unique<AppUpdater>(std::nullopt, nullptr, parent);
    if (bundle.empty()) {
        return updater;
    }
    // The bundle may sit on a mount that does not answer.
    AppUpdater* made = updater.get();
    updater->read_ = queuedThen(detached(reads ? *reads : *TaskRunner::files(),
                                         [bundle] { return SoftwareUpdate::fromBundle(bundle); }),
                                made, [made](std::optional<UpdateSettings> settings) {
                                    made->settings_ = std::move(settings);
                                    made->setCanCheck(made->settings_.has_value());
                                });
    return updater;
}

AppUpdater::~AppUpdater() = default;

bool AppUpdater::hasBackend() const {
    return settings_.has_value();
}
bool AppUpdater::canCheckForUpdates() const {
    return canCheck_;
}
QString AppUpdater::outcome() const {
    return outcome_;
}

void AppUpdater::setCanCheck(bool can) {
    canCheck_ = can;
    Q_EMIT canCheckForUpdatesChanged();
}

QFuture<std::optional<std::string>> AppUpdater::check() {
    requireMainThread("AppUpdater::check");
    if (!settings_ || !canCheck_) {
        QPromise<std::optional<std::string>> promise;
        promise.start();
        promise.addResult(std::nullopt);
        promise.finish();
        return promise.future();
    }
    setCanCheck(false);
    QFuture<std::string> checking =
        detached(*tasks_, [settings = *settings_] { return SoftwareUpdate::check(settings); });
    // Queued: a check that is over before this is attached still reports
    // after check() has returned, with canCheckForUpdates false until then.
    return queuedThen(checking, this, [this](QFuture<std::string> done) -> std::optional<std::string> {
        std::string line;
        try {
            line = done.result();
        } catch (const std::exception& error) {
            line = std::string("Could not check for updates: ") + error.what();
        }
        outcome_ = QString::fromStdString(line);
        setCanCheck(true);
        Q_EMIT finished(outcome_);
        return line;
    });
}

void AppUpdater::checkForUpdates() {
    (void)check();
}

}  // namespace marnow::ui
