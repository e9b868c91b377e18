// The app's part of approving a root job, which the control tool has no verb
// for, as the end-to-end tests drive it:
//
//   Marnow root-approve LABEL
//
// sends the privileged helper `begin` with the root job definition of the job file LABEL
// (in $HOME's support folder), obtains an administrator authorization from
// the helper's authority for the user named by MARNOW_E2E_ADMIN with the
// password read from standard input (where a person would type it into the
// app's dialog), and sends `approve`. It prints the helper's answer as one
// JSON line and exits 0 when the job was approved, 1 otherwise.
#pragma once

#include <string>

namespace marnow::e2e {

int rootApprove(const std::string& label);

}  // namespace marnow::e2e
