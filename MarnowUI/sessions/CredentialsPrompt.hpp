// CredentialsPrompt: the app's answer to the administrator authorization
// provider's credential prompt (SecurityAdminAuthorizationProvider), which
// asks for an administrator's name and password on a thread of its own.
//
// seam() is the provider's prompt. Called on any thread but the GUI thread,
// it hands the reason to the GUI thread, where the prompt becomes `active`
// and the view shows a modal dialog with the reason, an administrator's name
// (the current user's by default) and a masked password field; it then
// blocks until answer() or cancel() (the owner's refusal) and gives the
// credentials, or nothing. Questions asked while one is open wait their turn.
// A prompt that is destroyed cancels every question waiting and answers
// every later one with nothing at once.
//
// The password goes only to the provider: it is never logged, stored or
// kept here. answer() copies it straight into the AdminCredentials handed
// to the waiting thread (which wipes it when done), and the view clears its
// field as soon as it has answered.
//
// GUI thread for every member but seam()'s function, which must not be
// called on the GUI thread (it would wait for itself) and answers nothing
// there.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "MarnowPlatform/helper/AdminAuthorization.hpp"

namespace marnow::ui {

class CredentialsPrompt : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool active READ active NOTIFY questionChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY questionChanged)
    Q_PROPERTY(QString defaultUser READ defaultUser CONSTANT)

  public:
    explicit CredentialsPrompt(QObject* parent = nullptr);
    // `defaultUser`: the name the dialog offers.
    CredentialsPrompt(QString defaultUser, QObject* parent);
    ~CredentialsPrompt() override;

    SecurityAdminAuthorizationProvider::CredentialPrompt seam();

    bool active() const;
    QString reason() const;
    QString defaultUser() const;

    Q_INVOKABLE void answer(const QString& user, const QString& password);
    Q_INVOKABLE void cancel();

    // The current account's name (the password database's, else $USER).
    static QString currentUserName();

  Q_SIGNALS:
    void questionChanged();

  private:
    struct State;
    void showNext();
    void finish(std::optional<AdminCredentials> credentials);

    QString defaultUser_;
    std::shared_ptr<State> state_;
};

}  // namespace marnow::ui
