// The settings window's root helper session against the real helper, as the
// end-to-end tests drive it (built when the app's libraries are):
//
//   Marnow root-session LABEL
//
// makes the app's RootHelperSession over the helper's production socket,
// the job files of $HOME's support folder and the administrator
// authorization provider, whose prompt names the user MARNOW_E2E_ADMIN and
// reads one password line from standard input per question (where a person
// would type it into the app's dialog). It refreshes, approves LABEL
// through the review sheet's path, then revokes it, and prints one JSON
// line after each step: {"step", "message", "reachable", "rows":
// [{"label", "state"}…]}. Exits 0 when all three steps ran.
#pragma once

#include <string>

namespace marnow::e2e {

int rootSession(int argc, char** argv, const std::string& label);

}  // namespace marnow::e2e
