/*
 * Fetches the daemon's detected property lists, leaves the dismissed ones to a file check, and
 * records new dismissals. The GUI thread sends the request; the answer's continuation then queues
 * the file read on the runner. That continuation captures copies of the path and runner instead of
 * this, so it can outlive the source.
 */
#include "MarnowUI/sessions/DetectedPlistNoticeSource.hpp"

#include <QPromise>

#include "MarnowUI/sessions/MainThread.hpp"

namespace marnow::ui {

AbsorbedDetectedPlistSource::AbsorbedDetectedPlistSource(const std::string& supportDir,
                                                         std::shared_ptr<const JobControlClient> client,
                                                         std::shared_ptr<TaskRunner> files)
    : dismissedPath_(DetectedPlistNotices::dismissedPath(supportDir)),
      client_(std::move(client)),
      files_(files ? std::move(files) : TaskRunner::serial()) {}

QFuture<std::vector<DetectedPlistItem>> AbsorbedDetectedPlistSource::activeDetectedPlists() {
    requireMainThread("AbsorbedDetectedPlistSource::activeDetectedPlists");
    // Incremented before use, so the first id ends in "-dp1" and the second in "-dp2".
    ++counter_;
    IPCRequest request;
    request.id = appRequestIdPrefix() + "-dp" + std::to_string(counter_);
    request.verb = IPCVerb::absorbed;
    request.kill = false;
    request.force = false;
    request.stream = IPCLogStream::stdOut;
    request.lines = 50;
    return client_->send(request)
        .then([path = dismissedPath_, files = files_](const CtlSendResult& answer) {
            const JSONValue::Array* absorbed = DetectedPlistNotices::absorbedList(answer);
            if (absorbed == nullptr) {
                // An already finished future gives this branch the same return type as the queued
                // work below, so unwrap() can flatten either.
                QPromise<std::vector<DetectedPlistItem>> none;
                none.start();
                none.addResult(std::vector<DetectedPlistItem>());
                none.finish();
                return none.future();
            }
            // absorbed points into answer, which is only borrowed here, so the task takes its own
            // copy of the list.
            return detached(*files, [path, list = *absorbed] {
                return DetectedPlistNotices::select(list, DetectedPlistNotices::readDismissed(path));
            });
        })
        .unwrap();
}

QFuture<void> AbsorbedDetectedPlistSource::dismissAll(std::vector<DetectedPlistItem> items) {
    requireMainThread("AbsorbedDetectedPlistSource::dismissAll");
    return detached(*files_, [path = dismissedPath_, items = std::move(items)] {
        DetectedPlistNotices::dismiss(path, items);
    });
}

}  // namespace marnow::ui
