// ApprovalStoreError: the failures of the approval token store.
//
//   unreadable(message)  a file was not usable; the message says why
//   missing              there is no token file for that label and hash
//
// It has no text form of its own: describe() gives the case name followed by
// the message in parentheses and double quotes, as callers show it
// (unreadable("approval-used.json is not a list"), missing). Equality
// compares case and message. A plain value, thread-safe to copy.
#pragma once

#include <exception>
#include <string>

namespace marnow {

class ApprovalStoreError : public std::exception {
  public:
    enum class Kind { unreadable, missing };

    static ApprovalStoreError unreadable(std::string message) {
        return ApprovalStoreError(Kind::unreadable, std::move(message));
    }
    static ApprovalStoreError missing() { return ApprovalStoreError(Kind::missing, std::string()); }

    Kind kind() const noexcept { return kind_; }
    // The reason of unreadable; empty for missing.
    const std::string& message() const noexcept { return message_; }
    const std::string& describe() const noexcept { return described_; }
    const char* what() const noexcept override { return described_.c_str(); }

    friend bool operator==(const ApprovalStoreError& a, const ApprovalStoreError& b) noexcept {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

  private:
    ApprovalStoreError(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
    std::string described_;
};

}  // namespace marnow
