// PamAuthentication: checks a user's credentials through PAM (Linux-PAM),
// holding the conversation that the service's modules ask for through a
// PresenceConversation: prompts without echo for secrets, with echo
// otherwise, and messages shown as they come.
//
// One fresh transaction per call: pam_start, pam_authenticate and
// pam_acct_mgmt (both refusing an empty password), pam_end. No credentials
// are established (no pam_setcred, no session), so nothing outlives the call.
// A conversation that cannot answer (cancelled, timed out) ends the
// transaction with a failure. Nothing is logged; the answers are handed to
// PAM in memory that PAM wipes and frees.
//
// Any thread may call it; calls block for as long as the modules and the
// conversation take.
#pragma once

#include <string>
#include <string_view>

#include "MarnowPlatform/presence/OwnerPresence.hpp"

namespace marnow {

// True when PAM service `service` accepts `user` through the conversation.
bool pamAuthenticate(std::string_view service, const std::string& user, PresenceConversation& conversation);

}  // namespace marnow
