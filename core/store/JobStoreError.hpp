// JobStoreError: every failure of the job store (jobs folder, its trash and
// the review survey).
//
//   notFound(label)     there is no job file (or trashed copy) for the label
//   exists(label)       a job file with that label already exists
//   invalid(lines)      the file or the job is not acceptable
//   io(message)         a file-system or ledger operation failed; ledgerBusy(message)
//                       is the io case of a ledger.lock that stayed held for the whole
//                       wait, which a caller may answer as "busy, try again"
//   conflict(message)   the job file vanished or changed since it was read
//   unapproved(message) the bytes on disk are not approved in the ledger
//
// The store gives the cases no display text of its own: the control tool and
// the app word each case themselves. what() is only for logs and tests: the
// case name and the payload ("io: cannot create ...").
//
// Equal when case and payload are equal. Plain value, thread-safe to copy.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace marnow {

class JobStoreError : public std::exception {
  public:
    enum class Kind { notFound, exists, invalid, io, conflict, unapproved };

    static JobStoreError notFound(std::string label) {
        return JobStoreError(Kind::notFound, std::move(label));
    }
    static JobStoreError exists(std::string label) { return JobStoreError(Kind::exists, std::move(label)); }
    static JobStoreError invalid(std::vector<std::string> lines) { return JobStoreError(std::move(lines)); }
    static JobStoreError io(std::string message) { return JobStoreError(Kind::io, std::move(message)); }
    static JobStoreError ledgerBusy(std::string message) {
        JobStoreError error(Kind::io, std::move(message));
        error.ledgerBusy_ = true;
        return error;
    }
    static JobStoreError conflict(std::string message) {
        return JobStoreError(Kind::conflict, std::move(message));
    }
    static JobStoreError unapproved(std::string message) {
        return JobStoreError(Kind::unapproved, std::move(message));
    }

    Kind kind() const noexcept { return kind_; }
    // The text of every case but invalid (empty for invalid).
    const std::string& text() const noexcept { return text_; }
    // The lines of invalid (empty for the other cases).
    const std::vector<std::string>& lines() const noexcept { return lines_; }
    // An io error made by ledgerBusy.
    bool isLedgerBusy() const noexcept { return ledgerBusy_; }

    const char* what() const noexcept override { return described_.c_str(); }

    friend bool operator==(const JobStoreError& a, const JobStoreError& b) noexcept {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.lines_ == b.lines_ &&
               a.ledgerBusy_ == b.ledgerBusy_;
    }

  private:
    JobStoreError(Kind kind, std::string text);
    explicit JobStoreError(std::vector<std::string> lines);

    Kind kind_;
    std::string text_;
    std::vector<std::string> lines_;
    bool ledgerBusy_ = false;
    std::string described_;
};

// "notFound", "exists", "invalid", "io", "conflict", "unapproved".
std::string_view jobStoreErrorKindName(JobStoreError::Kind kind) noexcept;

}  // namespace marnow
