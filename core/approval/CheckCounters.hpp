// The approver service's limits on check requests. Both are the approver's
// own rules, kept beside the protocol so the outside service is built from
// the same definitions as the client; no delivered program calls them.
//
// CheckCounters limits checks per label and across all labels within a
// sliding hour, and is meant to outlive the service's runs: the service
// reads it with decode(), calls admit() for each check and writes it back
// with encoded(). Its JSON form is the compact object
//   {"global":[<times>],"perLabel":{"<label>":[<times>],...}}
// with exactly those two keys; times are whole seconds since 1970, each list
// in the order the checks were admitted.
//
// CheckRateLimiter is a lighter per-label limit kept in memory only.
//
// Plain values, not shared by themselves: the service that owns them
// serialises their use. `now` must be at least INT64_MIN + 3600, which every
// real clock time is.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marnow {

// io(message): reading or writing the counters failed (raised by the
// service's own storage, never by the operations here); corrupt: the counters
// text is not acceptable.
class CheckCounterError : public std::exception {
  public:
    enum class Kind { io, corrupt };

    static CheckCounterError io(std::string message) {
        return CheckCounterError(Kind::io, std::move(message));
    }
    static CheckCounterError corrupt() { return CheckCounterError(Kind::corrupt, std::string()); }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    // io("…") or corrupt.
    const char* what() const noexcept override { return described_.c_str(); }

    friend bool operator==(const CheckCounterError& a, const CheckCounterError& b) noexcept {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

  private:
    CheckCounterError(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
    std::string described_;
};

struct CheckCounters {
    static constexpr std::int64_t windowSeconds = 3600;

    std::map<std::string, std::vector<std::int64_t>> perLabel;
    std::vector<std::int64_t> global;

    // Prunes every stamp at or before now - 3600 (from global and from every
    // label; a label left without stamps is removed), then admits the check
    // when the label has fewer than `perLabelLimit` stamps and global fewer
    // than `globalLimit`, appending `now` to both. Returns nothing when
    // admitted, else the refusal:
    //   "rate limit: <perLabelLimit> checks per hour per job"
    //   "global rate limit: <globalLimit> checks per hour across all jobs"
    // The pruning stays also after a refusal. A limit of 0 refuses every check.
    std::optional<std::string> admit(std::string_view label, std::int64_t now, std::int64_t perLabelLimit,
                                     std::int64_t globalLimit);

    // The counters in their JSON form; throws CheckCounterError::corrupt for
    // bad JSON, a top level that is not an object, a missing or extra key, or
    // a value of the wrong type (times must be whole numbers in the 64-bit
    // signed range).
    static CheckCounters decode(std::string_view bytes);

    // The JSON form above.
    std::string encoded() const;

    friend bool operator==(const CheckCounters&, const CheckCounters&) = default;
};

class CheckRateLimiter {
  public:
    // A limiter allowing `perHour` checks per label within any hour, with no
    // stamps yet.
    explicit CheckRateLimiter(std::int64_t perHour) noexcept : perHour_(perHour) {}

    // Keeps only the label's stamps after now - 3600; admits (appending
    // `now`) when fewer than perHour remain. Other labels are left as they
    // are; a refused label keeps its pruned, possibly empty, list.
    bool admit(std::string_view label, std::int64_t now);

    std::int64_t perHour() const noexcept { return perHour_; }

  private:
    std::int64_t perHour_;
    std::map<std::string, std::vector<std::int64_t>, std::less<>> stamps_;
};

}  // namespace marnow
