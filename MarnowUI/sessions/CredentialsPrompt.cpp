#include "MarnowUI/sessions/CredentialsPrompt.hpp"

#include <pwd.h>
#include <unistd.h>

#include <QMetaObject>
#include <QThread>
#include <cstdlib>
#include <deque>
#include <future>
#include <vector>

#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "MarnowUI/sessions/MainThread.hpp"

namespace marnow::ui {

struct CredentialsPrompt::State {
    struct Question {
        std::string reason;
        std::promise<std::optional<AdminCredentials>> answer;
    };

    QThread* thread = nullptr;
    Mutex mutex;
    bool closed GUARDED_BY(mutex) = false;
    std::deque<std::shared_ptr<Question>> waiting GUARDED_BY(mutex);
    std::shared_ptr<Question> current;  // GUI thread only
};

CredentialsPrompt::CredentialsPrompt(QObject* parent) : CredentialsPrompt(currentUserName(), parent) {}

CredentialsPrompt::CredentialsPrompt(QString defaultUser, QObject* parent)
    : QObject(parent), defaultUser_(std::move(defaultUser)), state_(std::make_shared<State>()) {
    requireMainThread("CredentialsPrompt::CredentialsPrompt");
    state_->thread = thread();
}

CredentialsPrompt::~CredentialsPrompt() {
    std::deque<std::shared_ptr<State::Question>> waiting;
    {
        const MutexLock lock(state_->mutex);
        state_->closed = true;
        waiting.swap(state_->waiting);
    }
    if (state_->current) {
        waiting.push_front(std::move(state_->current));
    }
    for (const auto& question : waiting) {
        question->answer.set_value(std::nullopt);
    }
}

SecurityAdminAuthorizationProvider::CredentialPrompt CredentialsPrompt::seam() {
    std::weak_ptr<State> weak = state_;
    CredentialsPrompt* self = this;
    return [weak, self](const std::string& reason) -> std::optional<AdminCredentials> {
        const std::shared_ptr<State> state = weak.lock();
        if (!state || QThread::currentThread() == state->thread) {
            return std::nullopt;
        }
        auto question = std::make_shared<State::Question>();
        question->reason = reason;
        std::future<std::optional<AdminCredentials>> answer = question->answer.get_future();
        {
            const MutexLock lock(state->mutex);
            if (state->closed) {
                return std::nullopt;
            }
            state->waiting.push_back(question);
            // The prompt cannot be destroyed while the lock is held: its
            // destructor takes it first. A queued call to a prompt destroyed
            // later is dropped, and the destructor answers the question.
            QMetaObject::invokeMethod(
                self, [self] { self->showNext(); }, Qt::QueuedConnection);
        }
        return answer.get();
    };
}

bool CredentialsPrompt::active() const {
    return state_->current != nullptr;
}

QString CredentialsPrompt::reason() const {
    return state_->current ? QString::fromStdString(state_->current->reason) : QString();
}

QString CredentialsPrompt::defaultUser() const {
    return defaultUser_;
}

void CredentialsPrompt::answer(const QString& user, const QString& password) {
    requireMainThread("CredentialsPrompt::answer");
    if (!state_->current) {
        return;
    }
    finish(AdminCredentials(user.toStdString(), password.toStdString()));
}

void CredentialsPrompt::cancel() {
    requireMainThread("CredentialsPrompt::cancel");
    if (!state_->current) {
        return;
    }
    finish(std::nullopt);
}

void CredentialsPrompt::finish(std::optional<AdminCredentials> credentials) {
    const std::shared_ptr<State::Question> question = std::move(state_->current);
    state_->current.reset();
    question->answer.set_value(std::move(credentials));
    Q_EMIT questionChanged();
    showNext();
}

void CredentialsPrompt::showNext() {
    if (state_->current) {
        return;
    }
    {
        const MutexLock lock(state_->mutex);
        if (state_->waiting.empty()) {
            return;
        }
        state_->current = state_->waiting.front();
        state_->waiting.pop_front();
    }
    Q_EMIT questionChanged();
}

QString CredentialsPrompt::currentUserName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return QString::fromLocal8Bit(found->pw_name);
    }
    const char* user = std::getenv("USER");
    return user != nullptr ? QString::fromLocal8Bit(user) : QString();
}

}  // namespace marnow::ui
