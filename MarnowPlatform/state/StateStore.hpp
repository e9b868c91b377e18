// StateStore: the daemon's runtime memory in files under one root folder
// (the support directory):
//
//   state/<label>.json               one JobRuntimeState per job (pretty JSON,
//                                    sorted keys, "\/", final newline)
//   state/.<label>.json.<UUID>.tmp   a save in progress; removed by the next
//                                    loadAll when left behind
//   state/quarantine/<name>.<secs>   a state file that could not be used,
//                                    moved aside at loading
//   runs.jsonl, runs.jsonl.1…K       one RunRecord per line; rotated above
//                                    maxRunsBytes, K kept
//   run/heartbeat.json               the daemon's Heartbeat
//
// Every effect goes through the injected StateFileSystem, so the store runs
// unchanged against a fault-injecting fake. State and heartbeat files are
// replaced whole (StateFileSystem::replace: a rename of a fully written,
// synced temporary file), so a reader (or a daemon that died mid-write) sees
// the old or the new content, never a part; a failed write or rename removes
// its temporary file. Run records are
// appended with O_APPEND, one call per line.
//
// Failures: every throwing call throws a std::exception whose what() is a
// one-line text: StateStoreError (a refused label), StateFileSystemError (a
// file operation), json::JSONWriteError (a time that is not finite).
//
// No lock and no thread of its own: one writer per root (the daemon, which
// holds control.lock) makes its calls one at a time. Readers of runs.jsonl in
// other processes (the app) may see a partial last line, counted as
// malformed. The object itself is immutable after construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/SupportLayout.hpp"
#include "core/state/Heartbeat.hpp"
#include "core/state/JobRuntimeState.hpp"
#include "core/state/RunRecord.hpp"
#include "core/state/StateFileSystem.hpp"
#include "core/state/StateStoreResults.hpp"
#include "core/time/Date.hpp"

namespace marnow {

class StateStore {
  public:
    // What the daemon and the app use: 5,000,000 bytes (decimal) and 3 rotations.
    static constexpr std::int64_t defaultMaxRunsBytes = 5'000'000;
    static constexpr std::int64_t defaultRotatedRunsKept = 3;
    // The largest state file read at loading; a saved state takes well under
    // a kilobyte.
    static constexpr std::size_t maxStateFileBytes = 1048576;

    // Numbers below 2 are stored as 1.
    StateStore(std::string root, std::shared_ptr<StateFileSystem> fileSystem,
               std::int64_t maxRunsBytes = defaultMaxRunsBytes,
               std::int64_t rotatedRunsKept = defaultRotatedRunsKept);

    const std::string& root() const noexcept { return root_; }
    std::int64_t maxRunsBytes() const noexcept { return maxRunsBytes_; }
    std::int64_t rotatedRunsKept() const noexcept { return rotatedRunsKept_; }
    StateFileSystem& fileSystem() const noexcept { return *fs_; }

    // The label rule for every file name made from a job label; throws
    // StateStoreError::invalidLabel.
    static void validate(std::string_view label) { validateStateLabel(label); }

    // Writes state/<label>.json atomically (creating state/ with mode 0700).
    void save(const JobRuntimeState& state) const;

    // Reads every state/<label>.json in ascending name order. Removes stray
    // temporary files (".*.tmp"); quarantines a file whose label is refused,
    // that is not a regular file or larger than maxStateFileBytes (neither
    // is read), that cannot be read or decoded, or whose validationProblem is
    // not empty, into state/quarantine/<name>.<whole seconds of now>. A missing
    // state/ gives an empty report and creates nothing. Throws only when the
    // state folder cannot be listed.
    StateLoadReport loadAll(Date now) const;

    // Appends one line to runs.jsonl, rotating first when the file is not
    // empty and the line would take it above maxRunsBytes. A failed
    // rotation leaves the line unwritten.
    void appendRun(const RunRecord& record) const;

    // The records of the current runs.jsonl in file order, and how many
    // non-blank lines did not decode. A last line without its line feed is
    // one cut short: counted, never decoded. A missing file gives none. Throws only
    // when the file exists and cannot be read.
    RunsReadResult readRuns() const;

    // Writes run/heartbeat.json atomically (creating run/ with mode 0700).
    void writeHeartbeat(const Heartbeat& heartbeat) const;
    // The heartbeat, or absent when it is missing, unreadable or damaged.
    std::optional<Heartbeat> readHeartbeat() const noexcept;

    std::string statePath(std::string_view label) const { return layout_.stateFile(label); }
    std::string runsPath() const { return layout_.runsFile(); }
    std::string heartbeatPath() const { return layout_.heartbeatFile(); }

  private:
    QuarantinedState quarantine(const std::string& fileName, std::string reason, Date now) const;
    void rotateRuns() const;

    std::string root_;
    SupportLayout layout_;
    std::int64_t maxRunsBytes_;
    std::int64_t rotatedRunsKept_;
    std::shared_ptr<StateFileSystem> fs_;
};

}  // namespace marnow
