// Approval tokens: one-time grants, signed by the outside approver service,
// for the exact bytes of one job file.
//
// The approver leaves each token as a JSON file (ApprovalTokenStore in the
// platform library finds, checks and spends it). This header holds the token
// as a value, the parsing of a token file, the canonical text the approver
// signs, the check that decides whether a token grants the approval of given
// bytes, and the reading of the approver's public key. Everything here is
// pure and thread-safe; signatures are verified through an
// ApprovalSignatureChecker that the caller passes in (the Ed25519 one lives
// in MarnowPlatform/approval).
//
// Token file: one JSON object of at most 65536 bytes, no prefix line, every
// member required, other members ignored:
//   label       string   any string
//   sha256      string   64 lower-case hexadecimal digits
//   minted_at   number   a whole number from 0 to 4000000000
//   expires_at  number   a whole number from 0 to 4000000000
//   nonce       string   1 to 128 UTF-8 bytes
//   run, tier   string   any string (carried and signed, never interpreted)
//   families    array    of strings
//   sig         string   lower-case hexadecimal, even length, at most 256
//                        digits, at least one byte
// A number with a fraction is not a whole number; 1e3 is.
//
// Signed message: "marnow-approval/v1\n" followed by the compact JSON object
// (members sorted by key, slashes not escaped) of the eight members above
// other than sig.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marnow {

struct ApprovalToken {
    std::string label;
    std::string sha256;          // LedgerHash::sha256Hex of the approved bytes
    std::int64_t mintedAt = 0;   // seconds since 1970
    std::int64_t expiresAt = 0;  // seconds since 1970
    std::string nonce;           // one-time identity, spent in approval-used.json
    std::string run;
    std::string tier;
    std::vector<std::string> families;
    std::string signature;  // raw bytes

    friend bool operator==(const ApprovalToken&, const ApprovalToken&) = default;
};

// Whether a token grants the approval: valid(nonce), whose nonce the caller
// must now spend, or refused(reason).
class ApprovalTokenDecision {
  public:
    enum class Kind { valid, refused };

    static ApprovalTokenDecision valid(std::string nonce) { return {Kind::valid, std::move(nonce)}; }
    static ApprovalTokenDecision refused(std::string reason) { return {Kind::refused, std::move(reason)}; }

    Kind kind() const noexcept { return kind_; }
    bool isValid() const noexcept { return kind_ == Kind::valid; }
    // The nonce of a valid decision; empty for a refusal.
    std::string_view nonce() const noexcept {
        return isValid() ? std::string_view(text_) : std::string_view();
    }
    // The reason of a refusal; empty for a valid decision.
    std::string_view reason() const noexcept {
        return isValid() ? std::string_view() : std::string_view(text_);
    }
    // valid(nonce: "…") or refused("…"), for logs and test output.
    std::string describe() const;

    friend bool operator==(const ApprovalTokenDecision&, const ApprovalTokenDecision&) = default;
    friend std::ostream& operator<<(std::ostream& out, const ApprovalTokenDecision& d) {
        return out << d.describe();
    }

  private:
    ApprovalTokenDecision(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

// Verifies the approver's signatures (of tokens and of approver replies).
// Implementations must be safe to share between threads and never throw: a
// signature that cannot be checked does not verify.
class ApprovalSignatureChecker {
  public:
    virtual ~ApprovalSignatureChecker() = default;
    // True when `signature` (raw bytes) is a valid signature of `message`
    // under the checker's key.
    virtual bool verify(std::string_view signature, std::string_view message) const noexcept = 0;
};

struct ApprovalTokens {
    static constexpr std::string_view prefix = "marnow-approval/v1\n";
    static constexpr std::int64_t skewSeconds = 60;
    static constexpr std::size_t maxBytes = 65536;
    static constexpr std::int64_t maxLifetimeSeconds = 86460;  // one day and one minute
    static constexpr std::int64_t maxTime = 4000000000;
    static constexpr std::size_t maxNonceBytes = 128;
    static constexpr std::size_t maxSignatureHexDigits = 256;

    // The refusals of check(), in the order the tests run.
    static constexpr std::string_view refusedOtherFile =
        "the token is for a different job file or different bytes";
    static constexpr std::string_view refusedExpired = "the token expired";
    static constexpr std::string_view refusedWindow = "the token's validity window is not valid";
    static constexpr std::string_view refusedSignature = "the token's signature does not verify";
    static constexpr std::string_view refusedUsed = "the token was already used";

    // The token in the bytes of a token file, or nothing when they are not a
    // valid token file (more than maxBytes, not a JSON object, or any member
    // missing or breaking its rule). Never says why.
    static std::optional<ApprovalToken> parse(std::string_view bytes);

    // The signed message: prefix + the canonical JSON of the token without
    // its signature.
    static std::string canonical(const ApprovalToken& token);

    // The token file for a token, as the approver writes it: the compact
    // sorted JSON object with sig as lower-case hexadecimal. parse() of it
    // gives the token back when the token keeps the rules above.
    static std::string fileBytes(const ApprovalToken& token);

    // Decides whether `token` grants the approval of the bytes whose hash is
    // `fileSha256` for the job `label` at time `now` (seconds since 1970),
    // given the spent nonces. The first failing test decides:
    //   1. label or hash differs (exact comparison)         refusedOtherFile
    //   2. now at or after expiresAt                        refusedExpired
    //   3. lifetime (expiresAt - mintedAt) outside 1...86460, or now before
    //      mintedAt - 60, or a subtraction that overflows   refusedWindow
    //   4. the checker does not verify the signature of canonical(token)
    //                                                       refusedSignature
    //   5. the nonce is among `used`                        refusedUsed
    // and otherwise valid(token.nonce). The nonce is not recorded here: the
    // caller spends it before acting on the approval.
    static ApprovalTokenDecision check(const ApprovalToken& token, std::string_view label,
                                       std::string_view fileSha256, std::int64_t now,
                                       const std::set<std::string>& used,
                                       const ApprovalSignatureChecker& checker);

    // The 32 bytes of a raw Ed25519 public key written as exactly 64
    // lower-case hexadecimal digits, or nothing for any other text (the empty
    // text included).
    static std::optional<std::string> publicKey(std::string_view hex);
};

}  // namespace marnow
