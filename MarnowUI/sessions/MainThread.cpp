#include "MarnowUI/sessions/MainThread.hpp"

#include <QCoreApplication>
#include <QThread>

namespace marnow::ui {

void requireMainThread(const char* member) {
    const QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() != app->thread()) {
        qFatal("%s called off the GUI thread", member);
    }
}

}  // namespace marnow::ui
