// The messages of the approver protocol: what the approver client and the
// outside approver service say to each other over the approver's Unix-domain
// socket. One exchange per connection: the client writes one request line
// (its challenged form, carrying a fresh nonce) and reads one reply line that
// the approver signed with its Ed25519 key, bound to that nonce and request.
//
// Request on the wire (compact JSON, sorted keys, then a line feed):
//   op      "check" or "spend"
//   label   a valid label (isValidLabel)
//   sha256  64 lower-case hexadecimal digits, with "spend" only
//   nonce   64 lower-case hexadecimal digits, in the challenged form
//
// Signed reply on the wire (canonical JSON, then a line feed):
//   nonce    the request's nonce, unchanged
//   reasons  array of strings (may be empty)
//   request  the request's fields without the nonce
//   sig      128 hexadecimal digits: the 64-byte Ed25519 signature of
//            "marnow-approver-reply/v1\n" + the object without sig in
//            canonical JSON
//   spent    true or false, when the reply has one
//   verdict  "PROCEED", "HOLD" or "OWNER", when the reply has one
//   token    a string, or null, only together with verdict
//
// Canonical JSON is json::canonical: compact, keys sorted at every level,
// slashes plain, control characters escaped. The verifier serialises the
// parsed object again, so the received line may use any key order and
// spacing; both ends must produce the same canonical text.
//
// The client side uses ApproverRequest::fields and
// ApproverReply::verifySigned; the rest serves the approver service (and the
// tests' stand-in for it). Nothing here throws on bad input: parsing and
// verifying give nothing. All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/approval/ApprovalToken.hpp"
#include "core/text/RawValue.hpp"

namespace marnow {

// The approver's judgement. Raw values are matched exactly (upper case, no
// blanks); any other text is no verdict.
enum class ApproverVerdict { proceed, hold, owner };

template <>
struct RawValues<ApproverVerdict> {
    static constexpr std::string_view typeName = "ApproverVerdict";
    static constexpr std::array<std::pair<ApproverVerdict, std::string_view>, 3> cases = {{
        {ApproverVerdict::proceed, "PROCEED"},
        {ApproverVerdict::hold, "HOLD"},
        {ApproverVerdict::owner, "OWNER"},
    }};
};

// check(label): the approver's judgement on a label (its reply carries a
// verdict, a token when one was minted, and reasons).
// spend(label, sha256): mark the token for that label and job-file hash as
// spent (the reply's `spent` says whether it did).
class ApproverRequest {
  public:
    enum class Kind { check, spend };

    // The largest request, in bytes, that the approver reads.
    static constexpr std::size_t maxBytes = 1024;
    static constexpr std::size_t maxLabelLength = 64;

    static ApproverRequest check(std::string label) { return {Kind::check, std::move(label), {}}; }
    static ApproverRequest spend(std::string label, std::string sha256) {
        return {Kind::spend, std::move(label), std::move(sha256)};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& label() const noexcept { return label_; }
    // The job file's hash of a spend; empty for a check.
    const std::string& sha256() const noexcept { return sha256_; }

    // {op, label} for a check, {op, label, sha256} for a spend.
    std::map<std::string, std::string> fields() const;

    // 1 to 64 characters, each an ASCII letter or digit, '.', '_' or '-', and
    // not beginning with '.'. (Looser than the job-file label rule about a
    // leading hyphen, stricter about length.)
    static bool isValidLabel(std::string_view label) noexcept;

    // The request in at most 1024 bytes of JSON with exactly the keys of its
    // kind, or nothing.
    static std::optional<ApproverRequest> parse(std::string_view bytes);

    // The request and its nonce from a challenged request line (at most 1024
    // bytes, a nonce of 64 lower-case hexadecimal digits), or nothing.
    static std::optional<std::pair<ApproverRequest, std::string>> parseChallenged(std::string_view bytes);

    friend bool operator==(const ApproverRequest&, const ApproverRequest&) = default;

  private:
    ApproverRequest(Kind kind, std::string label, std::string sha256)
        : kind_(kind), label_(std::move(label)), sha256_(std::move(sha256)) {}

    Kind kind_;
    std::string label_;
    std::string sha256_;
};

struct ApproverReply {
    // The magic line in front of the reply object in the signed message; it
    // never travels on the wire.
    static constexpr std::string_view replyPrefix = "marnow-approver-reply/v1\n";
    // The largest reply line, in bytes, that is read.
    static constexpr std::size_t maxBytes = 65536;
    // What encoded() and encodedSigned() keep of the reasons.
    static constexpr std::size_t maxReasons = 20;
    static constexpr std::size_t maxReasonCharacters = 500;  // user-perceived characters
    static constexpr std::size_t signatureHexDigits = 128;

    std::optional<ApproverVerdict> verdict;
    std::optional<std::string> token;
    std::optional<bool> spent;
    std::vector<std::string> reasons;

    // Verdict hold, no token, no spent, the one reason.
    static ApproverReply refused(std::string reason);

    // The unsigned reply line: the reply object in canonical JSON and a line
    // feed. Reasons are cut to their first 500 characters and to the first 20;
    // verdict and token are written only when there is a verdict (token null
    // when there is none); spent only when present.
    std::string encoded() const;

    // Signs a message (the approver's private key); nothing when it cannot.
    using Sign = std::function<std::optional<std::string>(std::string_view message)>;

    // The signed reply line: the reply object with `nonce` and `request`
    // (the request's fields) added, and `sig` when `sign` gave a signature,
    // in canonical JSON and a line feed. Exceptions from `sign` pass through.
    std::string encodedSigned(std::string_view nonce, const ApproverRequest& request, const Sign& sign) const;

    // The reply in a signed reply line (without its line feed), or nothing
    // unless: it is at most 65536 bytes of a JSON object; `nonce` equals the
    // expected nonce; `sig` is 128 hexadecimal digits (either case); `request`
    // holds exactly the expected request's fields; and the checker verifies
    // `sig` over the prefix and the object without sig in canonical JSON.
    // An unknown verdict text, a token that is no string, a spent that is no
    // boolean, or reasons that are not an array of strings are read as absent
    // (empty reasons) without failing; the reason limits are not applied.
    static std::optional<ApproverReply> verifySigned(std::string_view data, std::string_view nonce,
                                                     const ApproverRequest& request,
                                                     const ApprovalSignatureChecker& checker);

    friend bool operator==(const ApproverReply&, const ApproverReply&) = default;
};

}  // namespace marnow
