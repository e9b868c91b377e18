// The sentence every job-file edit of the app ends with when the job it
// wrote differs from the job it read: the store leaves such bytes waiting
// for the owner's approval, and the daemon keeps running the approved
// version until then, so no screen may call the edit applied.
//
//   awaitingApprovalText("a.b")  "a.b: saved; waiting for your approval
//                                 (marnowctl approve a.b); the daemon keeps
//                                 the approved version until then"
//
// Raw: callers escape and cut the whole line they show (DisplayText).
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace marnow::ui {

std::string awaitingApprovalText(std::string_view label);

}  // namespace marnow::ui
