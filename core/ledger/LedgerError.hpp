// LedgerError: the error of the ledger file and of the lock-file and
// crash-safe-write primitives under it.
//
//   corrupt(message)  the ledger cannot be trusted as it stands (unreadable,
//                     malformed, rolled back, or its seal failed and a change
//                     was asked for)
//   io(message)       an operation on a file failed, or the change cannot be
//                     made
//   lockTimeout       the lock file stayed busy for the whole wait
//
// Callers that show it as text use describe(): the case name followed by the
// message in parentheses and double quotes, e.g. io("cannot write …").
// Equality compares case and message. Plain value, thread-safe to copy.
#pragma once

#include <exception>
#include <string>

namespace marnow {

class LedgerError : public std::exception {
  public:
    enum class Kind { corrupt, io, lockTimeout };

    static LedgerError corrupt(std::string message) { return LedgerError(Kind::corrupt, std::move(message)); }
    static LedgerError io(std::string message) { return LedgerError(Kind::io, std::move(message)); }
    static LedgerError lockTimeout() { return LedgerError(Kind::lockTimeout, std::string()); }

    Kind kind() const noexcept { return kind_; }
    // The message of corrupt and io; empty for lockTimeout.
    const std::string& message() const noexcept { return message_; }
    // The case name, then the message quoted in parentheses when there is
    // one: corrupt("not a regular file"), lockTimeout.
    const std::string& describe() const noexcept { return described_; }
    const char* what() const noexcept override { return described_.c_str(); }

    friend bool operator==(const LedgerError& a, const LedgerError& b) noexcept {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

  private:
    LedgerError(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
    std::string described_;
};

const char* ledgerErrorKindName(LedgerError::Kind kind) noexcept;

}  // namespace marnow
