// StandInApprovals: an approval host for the app's tests and screenshot
// scenes whose password check is the product's (PasswordPresence, the
// conversation and its refusals) over a stand-in for PAM's modules that only
// takes the password the sheet typed and compares it with the owner's.
//
//   auto approvals = test::standInApprovals();             // owner "alice"
//   QFuture<EditResult> f = editor->apply(...);           // opens the sheet
//   test::typeIntoSheet(*approvals, test::kOwnerPassword);   // approves
#pragma once

#include <QString>
#include <memory>
#include <string>

#include "MarnowUI/sessions/OwnerApprovals.hpp"

namespace marnow::ui::test {

inline constexpr const char* kOwnerName = "alice";
inline constexpr const char* kOwnerPassword = "correct horse battery staple";

// The stand-in module's checks so far, of every host made here.
int standInChecks();

std::unique_ptr<OwnerApprovals> standInApprovals(QObject* parent = nullptr);

// Waits for the host's sheet, then approves it with `password`; false when no
// sheet opened within the time-out.
bool typeIntoSheet(OwnerApprovals& approvals, const QString& password);
// Waits for the host's sheet, then cancels it.
bool cancelSheet(OwnerApprovals& approvals);

}  // namespace marnow::ui::test
