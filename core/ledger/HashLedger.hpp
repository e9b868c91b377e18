// HashLedger: the record of which job-file bytes the owner approved.
//
// For every job label it holds the SHA-256 (LedgerHash) of the exact bytes of
// the approved job file, owner markers per label, and a proof for every job
// file moved to the jobs folder's trash. Entries read from a file whose
// signature could not be verified are kept apart (unverifiedJobs,
// unverifiedTrashed) and approve or prove nothing.
//
// The same value serves the owner's ledger in the support directory and the
// privileged helper's ledger of approved root jobs. It is a plain value: no
// I/O, no locking; each user works on its own copy, and a change is made by
// reading the file, applying operations here and writing it back under the
// ledger lock (MarnowPlatform/ledger/LedgerFile.hpp).
//
// The text of ledger.json (seal, entry signatures, checksum) is produced by
// encoded() and read by decode(); both are pure and may run on any thread.
//
// Invariants kept by the operations and by decode():
//   - a label is a key of at most one of jobs and unverifiedJobs; a trash
//     file name of at most one of trashed and unverifiedTrashed;
//   - no stored Markers value is empty;
//   - droppedGrants is sorted ascending, filled only by decode(), never
//     written to the file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/JSONValue.hpp"
#include "core/ledger/LedgerSigner.hpp"
#include "core/text/RawValue.hpp"

namespace marnow {

// How the whole-file seal verified when the ledger was read.
enum class SealState {
    sealed,          // "sealed": the seal verified, or the ledger was made in memory
    legacyUnsealed,  // "legacyUnsealed": the file carried no seal
    failed,          // "failed": the seal did not verify, or nothing could check it
};

template <>
struct RawValues<SealState> {
    static constexpr std::string_view typeName = "SealState";
    static constexpr std::array<std::pair<SealState, std::string_view>, 3> cases = {{
        {SealState::sealed, "sealed"},
        {SealState::legacyUnsealed, "legacyUnsealed"},
        {SealState::failed, "failed"},
    }};
};

// The owner's markers for one label. Coded as an object with the required
// boolean members "forcedEnable" and "stoppedByOwner".
struct Markers {
    bool forcedEnable = false;    // enabled with the force option of enable
    bool stoppedByOwner = false;  // the owner stopped the job

    bool isEmpty() const noexcept { return !forcedEnable && !stoppedByOwner; }
    friend bool operator==(const Markers&, const Markers&) = default;

    JSONValue toJSON() const;
    // Throws std::invalid_argument naming what is missing or of the wrong type.
    static Markers fromJSON(const JSONValue& value);
};

// An entry read from a file whose signature did not verify. `sig` is the
// signature text as it stood in the file; absent when the entry never carried
// one (a ledger from before signing). Coded as an object with "sha256"
// (required) and "sig" (left out when absent).
struct Unverified {
    std::string sha256;
    std::optional<std::string> sig;

    friend bool operator==(const Unverified&, const Unverified&) = default;

    JSONValue toJSON() const;
    // Throws std::invalid_argument naming what is missing or of the wrong type.
    static Unverified fromJSON(const JSONValue& value);
};

class HashLedger {
  public:
    using HashMap = std::map<std::string, std::string, std::less<>>;
    using MarkersMap = std::map<std::string, Markers, std::less<>>;
    using UnverifiedMap = std::map<std::string, Unverified, std::less<>>;

    // ok(ledger), corrupt(message) or missing; defined below.
    class LoadResult;

    // The version number written into the file.
    static constexpr std::int64_t schema = 1;
    // The first line of every signed message.
    static constexpr std::string_view signingPrefix = "marnow-ledger/v1\n";

    // The three maps as given; generation 0, sealState sealed, nothing
    // unverified, no dropped grants.
    HashLedger(HashMap jobs = {}, MarkersMap markers = {}, HashMap trashed = {});

    std::int64_t generation = 0;  // the write counter of the ledger file
    SealState sealState = SealState::sealed;
    HashMap jobs;                            // label -> hash of the approved bytes
    MarkersMap markers;                      // label -> owner markers (never empty)
    HashMap trashed;                         // trash file name -> hash of its bytes
    UnverifiedMap unverifiedJobs;            // label -> entry whose signature did not verify
    UnverifiedMap unverifiedTrashed;         // trash file name -> proof whose signature did not verify
    std::vector<std::string> droppedGrants;  // labels whose forcedEnable was dropped at reading

    // True when jobs holds the label with exactly the hash of `data`. An entry
    // only in unverifiedJobs approves nothing.
    bool approves(std::string_view label, std::string_view data) const;
    // The same for bytes whose hash the caller already has (LedgerHash form).
    bool approvesSha256(std::string_view label, std::string_view sha256) const;
    // Sets the label's hash to that of `data` and drops any unverified entry.
    void record(std::string_view label, std::string_view data);
    // Sets the label's hash to `sha256` as given (not checked) and drops any
    // unverified entry.
    void recordSha256(std::string_view label, std::string sha256);
    // The label's forcedEnable marker; false when it has none.
    bool forcedEnable(std::string_view label) const noexcept;
    // Stores the markers; both flags false removes the label's entry instead.
    void setMarkers(std::string_view label, const Markers& markers);
    // Removes the label from jobs, unverifiedJobs and markers; trash proofs
    // stay.
    void remove(std::string_view label);
    // Records the proof of a trashed file and drops any unverified one.
    void recordTrashed(std::string_view fileName, std::string_view data);
    // True when trashed holds the name with exactly the hash of `data`.
    bool trashedProof(std::string_view fileName, std::string_view data) const;
    // Removes the name from trashed and unverifiedTrashed.
    void forgetTrashed(std::string_view fileName);
    // The keys of unverifiedJobs, ascending.
    std::vector<std::string> unverifiedLabels() const;
    // The keys of unverifiedJobs whose entry never carried a signature,
    // ascending.
    std::vector<std::string> neverSignedLabels() const;
    // Moves never-signed entries into jobs. `expected` must equal the whole
    // set of never-signed entries (label -> hash), else nothing changes and
    // the answer is false. With `adopting` given only those labels move.
    bool adoptNeverSigned(const HashMap& expected,
                          const std::optional<std::set<std::string, std::less<>>>& adopting);

    // ---- Signed form (ledger.json) ----

    // "marnow-ledger/v1\n" + kind + "\n" + byte length of name + ":" + name +
    // "\n" + sha256, as bytes; no final newline. Kinds: "job", "trash",
    // "seal" (name "ledger").
    static std::string signedMessage(std::string_view kind, std::string_view name, std::string_view sha256);
    // The bytes of ledger.json: one canonical JSON object and a newline,
    // entries signed, sealed and checksummed. Nothing when the signer refuses
    // any signature (so a signer without a key produces nothing at all).
    std::optional<std::string> encoded(const LedgerSigner& signer) const;
    // Reads ledger.json bytes, verifying seal and entries with `verifier`
    // (none: everything is unverified and the seal failed). Never throws.
    static LoadResult decode(std::string_view bytes, const LedgerSigner* verifier) noexcept;

    // ---- Plain JSON coding of all eight fields (not the file form) ----

    JSONValue toJSON() const;
    // Throws std::invalid_argument naming what is missing or malformed.
    static HashLedger fromJSON(const JSONValue& value);

    // Compares jobs, markers, trashed, unverifiedJobs and unverifiedTrashed,
    // and nothing else: generation, sealState and droppedGrants describe how
    // the value was read, not what it holds.
    friend bool operator==(const HashLedger& a, const HashLedger& b) noexcept;
};

class HashLedger::LoadResult {
  public:
    static LoadResult ok(HashLedger ledger) { return LoadResult(std::move(ledger)); }
    static LoadResult corrupt(std::string message) { return LoadResult(Corrupt{std::move(message)}); }
    static LoadResult missing() { return LoadResult(Missing{}); }

    bool isOk() const noexcept { return value_.index() == 0; }
    bool isCorrupt() const noexcept { return value_.index() == 1; }
    bool isMissing() const noexcept { return value_.index() == 2; }

    // The ledger of an ok result, nullptr otherwise.
    const HashLedger* ifOk() const noexcept { return std::get_if<HashLedger>(&value_); }
    HashLedger* ifOk() noexcept { return std::get_if<HashLedger>(&value_); }
    // The message of a corrupt result, nullptr otherwise.
    const std::string* ifCorrupt() const noexcept {
        const auto* c = std::get_if<Corrupt>(&value_);
        return c != nullptr ? &c->message : nullptr;
    }

    // "ok", "missing" or "corrupt: " + message: the ledger state text that
    // callers hand to UnapprovedFile::reason.
    std::string stateText() const;

    // Same case with equal payloads; ok ledgers compare with ledger equality.
    friend bool operator==(const LoadResult& a, const LoadResult& b) noexcept;

  private:
    struct Corrupt {
        std::string message;
        friend bool operator==(const Corrupt&, const Corrupt&) = default;
    };
    struct Missing {
        friend bool operator==(Missing, Missing) noexcept { return true; }
    };
    template <typename T>
    explicit LoadResult(T value) : value_(std::move(value)) {}

    std::variant<HashLedger, Corrupt, Missing> value_;
};

}  // namespace marnow
