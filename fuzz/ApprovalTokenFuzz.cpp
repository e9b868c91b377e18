// Approval token files are outside input: the approver service writes them
// and anything able to write the token folder can put bytes there. Any bytes
// either parse to nothing or to a token that writes back to a file parsing
// to the same token; and no check of a parsed token is valid unless its
// signature verifies and its nonce is unspent, nor refused with any text but
// the five refusals.
//
// The checker is the product's Ed25519 checker over the public key of RFC
// 8032's first test vector; the seeds in fuzz/seeds/ApprovalTokenFuzz are
// signed with that vector's (published) secret key, so the fuzzer starts
// from tokens that pass every test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "MarnowPlatform/approval/Ed25519ApprovalChecker.hpp"
#include "core/approval/ApprovalToken.hpp"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const marnow::Ed25519ApprovalChecker& fuzzChecker() {
    static const auto checker = *marnow::Ed25519ApprovalChecker::fromHex(
        "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    return checker;
}

class Never final : public marnow::ApprovalSignatureChecker {
  public:
    bool verify(std::string_view, std::string_view) const noexcept override { return false; }
};

bool isOneOfTheRefusals(std::string_view reason) {
    using marnow::ApprovalTokens;
    return reason == ApprovalTokens::refusedOtherFile || reason == ApprovalTokens::refusedExpired ||
           reason == ApprovalTokens::refusedWindow || reason == ApprovalTokens::refusedSignature ||
           reason == ApprovalTokens::refusedUsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using marnow::ApprovalTokens;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto token = ApprovalTokens::parse(bytes);
    if (!token) {
        return 0;
    }
    check(size <= ApprovalTokens::maxBytes);
    check(ApprovalTokens::parse(ApprovalTokens::fileBytes(*token)) == *token);
    check(ApprovalTokens::canonical(*token).starts_with(ApprovalTokens::prefix));

    // Checked at the moment it was minted, for its own label and bytes.
    const std::int64_t now = token->mintedAt;
    const auto decision = ApprovalTokens::check(*token, token->label, token->sha256, now, {}, fuzzChecker());
    if (decision.isValid()) {
        check(decision.nonce() == token->nonce);
        check(fuzzChecker().verify(token->signature, ApprovalTokens::canonical(*token)));
        const std::set<std::string> spent{token->nonce};
        check(ApprovalTokens::check(*token, token->label, token->sha256, now, spent, fuzzChecker()) ==
              marnow::ApprovalTokenDecision::refused(std::string(ApprovalTokens::refusedUsed)));
    } else {
        check(isOneOfTheRefusals(decision.reason()));
    }
    check(!ApprovalTokens::check(*token, token->label, token->sha256, now, {}, Never()).isValid());
    return 0;
}
