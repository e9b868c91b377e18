// The job editor's values and wording: the failure every screen shows as it
// stands, what became of the reload after a write, and the app's text for
// each job-store failure (also used by the snapshot loader, the log viewer
// and the import wizard).
//
//   notFound(x)    "no job file for " + x
//   exists(x)      x + " already exists"
//   invalid(list)  "invalid job: " + the list joined with "; "
//   io(x)          x
//   conflict(x)    x + "; try again"
//   unapproved(x)  x
// each escaped to one line and cut at 400 characters (DisplayText).
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/store/JobStoreError.hpp"

namespace marnow::ui {

// A failure of the job editor, ready to show: `message` is already escaped
// and cut. `isConflict` tells a file that changed under the owner since it
// was read or shown from every other failure.
struct JobEditFailure {
    std::string message;
    bool isConflict = false;

    friend bool operator==(const JobEditFailure&, const JobEditFailure&) = default;
};

// What became of the reload request after a successful write.
enum class ReloadOutcome { reloaded, daemonUnreachable, rateLimited, failed, settingsKept };

std::string_view reloadOutcomeName(ReloadOutcome outcome) noexcept;

// How an editor words the outcome after "<label>: ", e.g. "saved, the daemon
// reloaded the job".
std::string_view reloadOutcomeText(ReloadOutcome outcome) noexcept;

// The app's text for a job-store failure, escaped and cut at 400 characters.
std::string jobStoreErrorDisplayText(const JobStoreError& error);

// The failure a job-store error becomes: its display text, a conflict
// exactly when the store reported one.
JobEditFailure jobEditFailure(const JobStoreError& error);

}  // namespace marnow::ui
