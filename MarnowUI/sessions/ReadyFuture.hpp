// readyFuture(value): a future that has already finished with `value`, for a
// session step that has its answer at once. Any thread.
#pragma once

#include <QFuture>
#include <QPromise>

#include <utility>

namespace marnow::ui {

template <typename T>
QFuture<T> readyFuture(T value) {
    QPromise<T> promise;
    promise.start();
    promise.addResult(std::move(value));
    promise.finish();
    return promise.future();
}

}  // namespace marnow::ui
