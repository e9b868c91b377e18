// OwnerBackupEvidence: whether the owner made a fresh backup of a property
// list with the owner-backup tool (not part of this system) before a
// migration changes it, and the command that makes one.
//
// The tool keeps its files under <home>/.claude:
//   state/owner-change-reports.jsonl          one JSON object per line
//   state/owner-backups/tokens/<sha256 of the property list's real path>
//                                             {"path", "backup", "time"}
//   scripts/owner-change-backup.py            the script the command runs
//
// A property list that exists has evidence when its token names its real
// path, a backup copy inside state/owner-backups that holds its current bytes
// (both regular files of at most 4 MiB, compared by SHA-256), and a time no
// more than 1800 s old and no more than 60 s ahead; and when a report line
// with the same path and backup, action "changed", status "pending" and an
// RFC 3339 time (no fractions) in the same window exists. A property list
// that does not exist yet needs only a "created" report for the real path of
// its folder followed by its file name.
//
// Every file is read as a regular file, so a FIFO or a device in its place
// is refused at once, and no further than a cap: a token past 64 KiB counts
// as none, and of a report file past 16 MiB only the last 16 MiB (from the
// first whole line in them) are read, where the fresh lines are.
//
// Only reads; never throws: anything unreadable counts as no evidence.
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/JSONValue.hpp"
#include "core/time/Date.hpp"

namespace marnow {

struct OwnerBackupEvidence {
    OwnerBackupEvidence() = delete;

    static constexpr double maxAge = 1800;
    static constexpr double maxFuture = 60;
    static constexpr std::int64_t maxHashedBytes = 4194304;
    static constexpr std::int64_t maxTokenBytes = 65536;
    static constexpr std::int64_t maxReportBytes = 16777216;

    // home + "/.claude/state"
    static std::string stateDir(const std::string& home);
    // The paths without valid evidence, in the order given.
    static std::vector<std::string> missing(const std::vector<std::string>& plists, const std::string& home,
                                            Date now);
    // The shell command that backs `plist` up.
    static std::string command(const std::string& plist);

    // The JSON objects of the report file (of its last maxReportBytes), in
    // file order.
    static std::vector<JSONValue> readReports(const std::string& path);
    static bool hasEvidence(const std::string& plist, const std::string& stateDir,
                            const std::vector<JSONValue>& reports, Date now);
    static bool matchesChange(const JSONValue& report, const std::string& plist, const std::string& backup,
                              Date now);
    static bool matchesCreation(const JSONValue& report, const std::string& path, Date now);
    // SHA-256 of a regular file (not a link) of at most 4 MiB.
    static std::optional<std::string> fileSha256(const std::string& path);
};

}  // namespace marnow
