// The root jobs as the settings window lists them: one row per job file
// that runs as root, next to what the privileged helper has approved, then
// one row per label only the helper lists.
//
// The helper's `list` answer becomes entries (entriesOf): every element of
// result.jobs that is an object with a text "label" and a text "sha256" is
// read ("approved" counts only as a Boolean, "running" only as an integer);
// other elements and any other shape add nothing; a later element of one
// label replaces an earlier one.
//
// Rows are keyed by the job file: a row's label is the file's name without
// ".json", which is the label the job store reads it by and the helper's
// entry is looked up by. A file whose own label is another one cannot run
// (the daemon refuses it too), so it is never offered for approval.
//
// The row rule for a job file and the helper's entry of its label:
//   - no root spec (the file's label differs from its name, or
//     RootJobSpec::fromJob refuses): invalidWhileApproved when the helper
//     lists the label (approved or not), else invalid; the refusal, escaped
//     and cut at 300 characters, is the problem;
//   - otherwise notApproved when the helper does not list it approved, else
//     approved (with the running pid) when the hash of the root job's canonical
//     bytes equals the helper's, changedSinceApproval when it differs;
//   - when the helper turned this copy of the app away (`helperRefused`: it
//     does not accept it, as after a reinstall) nothing is known of its
//     approvals: a root job that could run is unknownUntilRestart (neither
//     approved nor not), one that cannot run is invalid, and no label the
//     helper alone knows is listed.
// Review lines are the root job's, each escaped to one line, never cut.
// rows(): file rows in the order given, then the helper-only labels in
// ascending order as noJobFile rows.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/helper/RootJobSpec.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow::ui {

struct RootJobRow {
    enum class State {
        approved,
        notApproved,
        changedSinceApproval,
        invalid,
        invalidWhileApproved,
        noJobFile,
        unknownUntilRestart
    };

    std::string label;
    State state = State::notApproved;
    // The running job's process id, only in the state approved.
    std::optional<std::int64_t> runningPid;
    std::vector<std::string> review;
    std::optional<std::string> problem;

    const std::string& id() const noexcept { return label; }
    std::string stateText() const;
    bool canApprove() const noexcept;
    bool canRevoke() const noexcept;

    friend bool operator==(const RootJobRow&, const RootJobRow&) = default;
};

// "approved", "notApproved", ... (the case names).
std::string_view word(RootJobRow::State state) noexcept;

struct HelperJobEntry {
    std::string sha256;
    bool approved = false;
    std::optional<std::int64_t> running;

    friend bool operator==(const HelperJobEntry&, const HelperJobEntry&) = default;
};

using HelperJobEntries = std::map<std::string, HelperJobEntry>;

// A job file as read: the label it is stored under (its file name without
// ".json") and the job it holds.
struct RootJobFile {
    std::string label;
    JobDefinition job;
};

struct RootJobRows {
    RootJobRows() = delete;

    static HelperJobEntries entriesOf(const JSONValue& result);
    // The root job a file defines; throws RootJobSpecError when it cannot
    // run as root, "label '<inner>' does not match the file name" when the
    // file's own label is another one.
    static RootJobSpec specOf(const RootJobFile& file);
    static RootJobRow rowFor(const RootJobFile& file, const HelperJobEntry* entry,
                             bool helperRefused = false);
    static std::vector<RootJobRow> rows(const std::vector<RootJobFile>& rootJobs,
                                        const HelperJobEntries& entries, bool helperRefused = false);
    // Each review line of a spec escaped to one line.
    static std::vector<std::string> escapedReview(const std::vector<std::string>& lines);
};

}  // namespace marnow::ui
