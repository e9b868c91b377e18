#include "MarnowPlatform/linux/PamAuthentication.hpp"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace marnow {
namespace {

void wipe(std::string& text) {
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[i] = 0;
    }
    text.clear();
}

void dropReplies(pam_response* replies, int count) {
    for (int i = 0; i < count; ++i) {
        if (replies[i].resp != nullptr) {
            std::memset(replies[i].resp, 0, std::strlen(replies[i].resp));
            std::free(replies[i].resp);
        }
    }
    std::free(replies);
}

int converse(int count, const pam_message** messages, pam_response** out, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || out == nullptr || data == nullptr) {
        return PAM_CONV_ERR;
    }
    auto& conversation = *static_cast<PresenceConversation*>(data);
    auto* replies =
        static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (replies == nullptr) {
        return PAM_BUF_ERR;
    }
    for (int i = 0; i < count; ++i) {
        const pam_message* message = messages[i];
        const std::string_view text = message->msg != nullptr ? message->msg : "";
        switch (message->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
            case PAM_PROMPT_ECHO_ON: {
                // The one buffer the answer is written into: room for any
                // answer PAM takes, and wiped whatever happens.
                std::string answer;
                answer.reserve(PAM_MAX_RESP_SIZE);
                const struct WipeAnswer {
                    std::string& text;
                    ~WipeAnswer() { wipe(text); }
                } wipeAnswer{answer};
                bool answered = false;
                try {
                    answered = conversation.ask(text, message->msg_style == PAM_PROMPT_ECHO_OFF, answer);
                } catch (...) {
                    answered = false;
                }
                if (!answered) {
                    dropReplies(replies, count);
                    return PAM_CONV_ERR;
                }
                replies[i].resp = strdup(answer.c_str());
                if (replies[i].resp == nullptr) {
                    dropReplies(replies, count);
                    return PAM_BUF_ERR;
                }
                break;
            }
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                try {
                    conversation.tell(text);
                } catch (...) {
                }
                break;
            default:
                dropReplies(replies, count);
                return PAM_CONV_ERR;
        }
    }
    *out = replies;
    return PAM_SUCCESS;
}

}  // namespace

bool pamAuthenticate(std::string_view service, const std::string& user, PresenceConversation& conversation) {
    if (user.empty()) {
        return false;
    }
    const pam_conv conv{&converse, &conversation};
    pam_handle_t* handle = nullptr;
    const std::string serviceName(service);
    int status = pam_start(serviceName.c_str(), user.c_str(), &conv, &handle);
    if (status != PAM_SUCCESS) {
        if (handle != nullptr) {
            pam_end(handle, status);
        }
        return false;
    }
    status = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS) {
        status = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    }
    pam_end(handle, status);
    return status == PAM_SUCCESS;
}

}  // namespace marnow
