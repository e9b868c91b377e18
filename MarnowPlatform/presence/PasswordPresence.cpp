#include "MarnowPlatform/presence/PasswordPresence.hpp"

#include <vector>

#include "MarnowPlatform/linux/PamAuthentication.hpp"

namespace marnow {
namespace {

// Answers the one secret prompt with the password; records what else was
// asked or shown.
class TypedPasswordConversation final : public PresenceConversation {
  public:
    explicit TypedPasswordConversation(std::string& password) : password_(password) {}
    ~TypedPasswordConversation() override = default;
    TypedPasswordConversation(const TypedPasswordConversation&) = delete;
    TypedPasswordConversation& operator=(const TypedPasswordConversation&) = delete;

    bool ask(std::string_view prompt, bool secret, std::string& answer) override {
        wipeSecret(answer);
        if (!secret || answered_ || unanswerable_) {
            if (!unanswerable_) {
                unanswerable_ = std::string(prompt);
            }
            return false;
        }
        answered_ = true;
        answer.append(password_);
        return true;
    }

    void tell(std::string_view message) override {
        if (!message.empty()) {
            messages_.emplace_back(message);
        }
    }

    bool answered() const noexcept { return answered_; }
    const std::optional<std::string>& unanswerable() const noexcept { return unanswerable_; }
    const std::vector<std::string>& messages() const noexcept { return messages_; }

  private:
    std::string& password_;
    bool answered_ = false;
    std::optional<std::string> unanswerable_;
    std::vector<std::string> messages_;
};

std::string withMessages(std::string text, const std::vector<std::string>& messages) {
    if (messages.empty()) {
        return text;
    }
    text += " (";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        text += (i == 0 ? "" : "; ") + messages[i];
    }
    return text + ")";
}

}  // namespace

std::string PasswordPresence::userName() const {
    if (seams_.user) {
        return *seams_.user;
    }
    return realUserName().value_or("");
}

PresenceAnswer PasswordPresence::check(std::string& password) const {
    using Refusal = PresenceAnswer::Refusal;
    struct Wipe {
        std::string& secret;
        ~Wipe() { wipeSecret(secret); }
    } const wipe{password};

    const std::string user = userName();
    if (user.empty()) {
        return PresenceAnswer::refused(Refusal::unavailable,
                                       "the owner's password cannot be asked: this user has no name");
    }
    TypedPasswordConversation conversation(password);
    bool confirmed = false;
    try {
        confirmed = seams_.authenticate
                        ? seams_.authenticate(user, conversation)
                        : pamAuthenticate(LocalAuthenticationPresence::kPamService, user, conversation);
    } catch (...) {
        confirmed = false;
    }
    if (confirmed && !conversation.unanswerable()) {
        return PresenceAnswer(true);
    }
    if (const auto& prompt = conversation.unanswerable()) {
        return PresenceAnswer::refused(
            Refusal::unavailable,
            withMessages("the password check asked \"" + *prompt + "\", which cannot be answered here",
                         conversation.messages()));
    }
    if (conversation.answered()) {
        return PresenceAnswer::refused(
            Refusal::notAccepted,
            withMessages("the password of " + user + " was not accepted", conversation.messages()));
    }
    return PresenceAnswer::refused(
        Refusal::unavailable, withMessages("the password of " + user + " could not be checked (PAM service " +
                                               std::string(LocalAuthenticationPresence::kPamService) + ")",
                                           conversation.messages()));
}

}  // namespace marnow
