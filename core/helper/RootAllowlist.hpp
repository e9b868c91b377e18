// RootAllowlist: the root job specifications the owner approved, one per
// label, and the run gate that decides whether a label may run now.
//
// The file root-allowlist.json is one compact JSON object with sorted keys
// and "/" unescaped, then a line feed: {"jobs":[…],"schema":1}, the jobs in
// ascending label order, each element byte for byte its spec's canonical
// bytes. A reader accepts any formatting, member order and extra members,
// and refuses the whole file for the first bad entry.
//
// The gate runs a label only when the allowlist lists it and the root hash
// ledger approves the SHA-256 of exactly that spec's canonical bytes; it
// answers with the allowlist's spec, never one a caller sent.
//
// Plain values; pure functions; thread-safe as any value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/helper/RootJobSpec.hpp"
#include "core/ledger/HashLedger.hpp"

namespace marnow {

// Why allowlist bytes were refused. text() is the form the store passes on
// as the reason: notAnAllowlist("unsupported schema"),
// invalidJob(label: "x", why: "…"), duplicate("x"), tooLarge.
struct RootAllowlistError {
    enum class Kind { notAnAllowlist, invalidJob, duplicate, tooLarge };
    Kind kind = Kind::notAnAllowlist;
    std::string message;  // notAnAllowlist
    std::string label;    // invalidJob, duplicate
    std::string why;      // invalidJob

    static RootAllowlistError notAnAllowlist(std::string message) {
        return {Kind::notAnAllowlist, std::move(message), {}, {}};
    }
    static RootAllowlistError invalidJob(std::string label, std::string why) {
        return {Kind::invalidJob, {}, std::move(label), std::move(why)};
    }
    static RootAllowlistError duplicate(std::string label) {
        return {Kind::duplicate, {}, std::move(label), {}};
    }
    static RootAllowlistError tooLarge() { return {Kind::tooLarge, {}, {}, {}}; }

    std::string text() const;

    friend bool operator==(const RootAllowlistError&, const RootAllowlistError&) = default;
};

class RootAllowlistParseResult;

struct RootAllowlist {
    using Jobs = std::map<std::string, RootJobSpec, std::less<>>;

    static constexpr std::int64_t schema = 1;
    static constexpr std::size_t maxBytes = 1048576;
    static constexpr std::size_t maxJobs = 64;

    Jobs jobs;  // label -> its validated spec

    static RootAllowlistParseResult parse(std::string_view data);
    // The file bytes, final line feed included.
    std::string encoded() const;
    // Adds or replaces the root job definition of its label. Throws RootJobSpecError (its
    // validation, or "the allowlist is full (64 jobs)" for a new label when
    // 64 are listed) and then leaves the list unchanged.
    void approve(const RootJobSpec& spec);
    // Removes the label's entry when there is one.
    void revoke(std::string_view label);

    friend bool operator==(const RootAllowlist&, const RootAllowlist&) = default;
};

class RootAllowlistParseResult {
  public:
    RootAllowlistParseResult(RootAllowlist list) : value_(std::move(list)) {}
    RootAllowlistParseResult(RootAllowlistError error) : value_(std::move(error)) {}
    bool ok() const noexcept { return value_.index() == 0; }
    const RootAllowlist& list() const& { return std::get<RootAllowlist>(value_); }
    RootAllowlist&& list() && { return std::get<RootAllowlist>(std::move(value_)); }
    const RootAllowlistError& error() const { return std::get<RootAllowlistError>(value_); }

  private:
    std::variant<RootAllowlist, RootAllowlistError> value_;
};

// Why a run is refused. message() is what the caller shows; text() the form
// the helper logs: notListed, notApproved, unusable("…").
struct RootRefusal {
    enum class Kind { unusable, notListed, notApproved };
    Kind kind = Kind::notListed;
    std::string reason;  // unusable

    static RootRefusal unusable(std::string reason) { return {Kind::unusable, std::move(reason)}; }
    static RootRefusal notListed() { return {Kind::notListed, {}}; }
    static RootRefusal notApproved() { return {Kind::notApproved, {}}; }

    std::string message() const;
    std::string text() const;

    friend bool operator==(const RootRefusal&, const RootRefusal&) = default;
};

// The gate's answer: run this spec, or refuse.
struct RootRunDecision {
    std::variant<RootJobSpec, RootRefusal> value;

    static RootRunDecision run(RootJobSpec spec) { return {std::move(spec)}; }
    static RootRunDecision refuse(RootRefusal refusal) { return {std::move(refusal)}; }
    const RootJobSpec* ifRun() const noexcept { return std::get_if<RootJobSpec>(&value); }
    const RootRefusal* ifRefused() const noexcept { return std::get_if<RootRefusal>(&value); }

    friend bool operator==(const RootRunDecision&, const RootRunDecision&) = default;
};

namespace RootAllowlistGate {

// `allowlist` and `ledger` are null when their record cannot be used;
// `unusableReason` is the store's reason for whichever is null.
RootRunDecision decide(std::string_view label, const RootAllowlist* allowlist, const HashLedger* ledger,
                       std::string_view unusableReason);

}  // namespace RootAllowlistGate
}  // namespace marnow
