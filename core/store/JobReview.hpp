// The review summary of job files: what the exact bytes of one job file
// would run, so the owner can judge them before approving them.
//
// summarizeJobFile() turns the bytes read for a label into an OnDisk row:
// hash and size of those bytes, program and arguments, working folder, every
// environment variable with its literal value or Keychain account, the
// variables that hold secrets as literal text, log paths, root or user, a
// one-line schedule, whether the job is switched on, whether the file is
// valid (and what is wrong with it)
// and whether a given ledger approves the bytes for the label. Bytes that do
// not decode are still summarised ("not valid JSON for a job"); validity and
// approval are independent, so invalid bytes can be reported approved.
//
// reviewReason() gives the one-line reason of an Unapprovable row.
//
// Reading the files is the job store's (MarnowPlatform/store/JobStore.hpp);
// everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/HashLedger.hpp"
#include "core/store/JobStoreError.hpp"

namespace marnow {

// One environment variable of a job file: exactly one of `value` (a literal)
// and `keychainAccount` (a Keychain reference) is present.
struct EnvItem {
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> keychainAccount;

    friend bool operator==(const EnvItem&, const EnvItem&) = default;
};

// The review summary of one job file.
struct OnDisk {
    std::string label;  // the label asked for (the file name without ".json")
    std::string sha256;
    std::int64_t size = 0;
    std::string program;  // argv[0], or "-" for an empty argv or bytes that did not decode
    std::vector<std::string> argv;
    std::optional<std::string> workingDirectory;
    std::vector<std::string> envKeys;             // ascending
    std::vector<EnvItem> env;                     // in the order of envKeys
    std::vector<std::string> secretLiteralNames;  // ascending
    std::optional<std::string> stdoutPath;
    std::optional<std::string> stderrPath;
    std::string runAs;     // "root", "user", or "-" when the bytes did not decode
    std::string schedule;  // "-" when the bytes did not decode
    bool valid = false;    // problems is empty
    std::vector<std::string> problems;
    bool approved = false;
    // The job's `enabled`; nothing when the bytes did not decode. A job
    // written off stays off after its approval until the owner turns it on.
    std::optional<bool> enabled;

    friend bool operator==(const OnDisk&, const OnDisk&) = default;
};

// A job file, or the jobs folder itself ("(jobs directory)"), that could not
// be summarised, with a message for people.
struct Unapprovable {
    std::string label;
    std::string reason;

    friend bool operator==(const Unapprovable&, const Unapprovable&) = default;
};

struct Survey {
    std::vector<OnDisk> files;
    std::vector<Unapprovable> unapprovable;

    friend bool operator==(const Survey&, const Survey&) = default;
};

// The summary of `bytes`, read for `label`; `approved` is false without a
// ledger.
OnDisk summarizeJobFile(std::string_view label, std::string_view bytes, const HashLedger* ledger);

// The reason text of an Unapprovable row:
//   notFound(t)                       t + " disappeared while being read"
//   exists(t)                         t + " exists"
//   invalid(lines)                    the lines not beginning with "file ", joined with "; "
//   io / conflict / unapproved (t)    t
//   any other error                   its what()
std::string reviewReason(const JobStoreError& error);
std::string reviewReason(const std::exception& error);

}  // namespace marnow
