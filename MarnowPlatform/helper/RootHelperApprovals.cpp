// The approval verbs of RootHelperService: begin, approve and revoke.
//
// Refusals of approve and revoke, in the order the checks run (M is
// "administrator authorization required to <verb> a root job"):
//   1 presence   forbidden M                                     helper.unauthorized
//   2 replay     forbidden "this administrator authorization was already used"
//                                                                helper.authorization.replayed
//   3 right      forbidden "the approval right was redefined; …" helper.right.redefined
//   4 authorized forbidden M                                     helper.unauthorized
//   5 nonce      forbidden "…nonce is unknown or was already used; begin again"
//                                                                helper.nonce.unknown
//   6 peer       forbidden "…nonce was issued to another process; begin again"
//                                                                helper.nonce.peerMismatch
//   7 expiry     forbidden "this approval's nonce expired; begin again"
//                                                                helper.nonce.expired
//   8 match      forbidden or refused, by the pairing of verb and change
// A form is recorded as spent at check 2 whatever follows; a nonce is
// consumed at check 5 whatever follows.
#include <algorithm>

#include "MarnowPlatform/helper/RootHelperService.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace marnow {
namespace {

HelperResponse refuse(const HelperRequest& request, HelperErrorCode code, std::string message) {
    return HelperResponse::failure(request.id, HelperError(code, std::move(message)));
}

}  // namespace

// The set answers lookups and the queue remembers arrival order; both must hold the same keys.
// With a capacity of 2, recording A, B and C leaves B and C. A repeated key returns false and
// keeps its old place in the queue.
bool UsedAuthorizations::record(const std::string& key) {
    if (seen.count(key) != 0) {
        return false;
    }
    seen.insert(key);
    order.push_back(key);
    if (order.size() > capacity) {
        // The set entry goes first, because the queue's front is the key used to find it.
        seen.erase(order.front());
        order.pop_front();
    }
    return true;
}

// Expired changes are counted until the next begin() drops them.
std::size_t RootHelperService::pendingCount() const {
    const MutexLock gate(mutationGate_);
    return mutation_.pending.size();
}

// Changes nothing on disk: it stores the proposed change under a fresh nonce that a later approve
// or revoke must present. A request with both a spec and a label is treated as an approval.
// Validation and hashing happen before the lock is taken, so a refused request does not hold up
// others.
HelperResponse RootHelperService::begin(const HelperRequest& request,
                                        const std::optional<std::string>& peerToken) {
    PendingChange::Kind kind;
    if (request.spec) {
        try {
            request.spec->validate();
        } catch (const RootJobSpecError& error) {
            return refuse(request, HelperErrorCode::refused, "not started: " + error.message());
        } catch (const std::exception&) {
            return refuse(request, HelperErrorCode::refused, "not started");
        }
        // The spec is copied into the pending change, and that copy is what gets approved later;
        // the approve request only has to name its hash.
        kind = PendingChange::Approve{*request.spec, LedgerHash::sha256Hex(request.spec->canonicalData())};
    } else if (request.label) {
        kind = PendingChange::Revoke{*request.label};
    } else {
        return refuse(request, HelperErrorCode::badRequest, "begin needs a spec or a label");
    }

    std::string nonce;
    {
        const MutexLock gate(mutationGate_);
        // One clock reading serves both the purge and the new expiry.
        const Date t = now_();
        // An entry whose expiry equals t is already expired, the same rule as the expiry check in
        // mutate().
        std::erase_if(mutation_.pending, [t](const auto& entry) { return !(entry.second.expires > t); });
        // Removing one entry at the limit keeps the map at maxPending after the insertion below.
        // The entry nearest its expiry is dropped, and its owner will later be told that the nonce
        // is unknown.
        if (mutation_.pending.size() >= MutationState::maxPending) {
            const auto first = std::min_element(
                mutation_.pending.begin(), mutation_.pending.end(),
                [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
            mutation_.pending.erase(first);
        }
        // emplace() does nothing when the key exists, so a repeated nonce would hand this caller
        // somebody else's pending change.
        do {
            nonce = makeNonce_();
        } while (mutation_.pending.count(nonce) != 0);
        mutation_.pending.emplace(nonce, PendingChange{std::move(kind), t + nonceLifetime, peerToken});
    }
    // The literal 120 is what the caller is told, while nonceLifetime sets the real expiry, so a
    // change to one needs a matching change to the other.
    return HelperResponse::success(
        request.id,
        JSONValue::object({{"nonce", JSONValue(nonce)}, {"expiresIn", JSONValue(std::int64_t{120})}}));
}

// The lock is held from the first check until the store has finished. This gives the store the
// one-at-a-time changes it relies on and stops two requests from using the same nonce. The cost is
// that begin() and pendingCount() wait as well, for example while the store waits for the ledger
// lock.
HelperResponse RootHelperService::mutate(const HelperRequest& request,
                                         const std::optional<std::string>& peerToken) {
    const std::string verb(rawValue(request.verb));
    const std::string required = "administrator authorization required to " + verb + " a root job";
    const MutexLock gate(mutationGate_);

    // 1. Presence.
    if (!request.authorization || !request.nonce) {
        // "supplied" speaks of the authorization only, so a request that lacks just the nonce logs
        // "true". Nothing has been spent yet at this point.
        log_.error("helper.unauthorized",
                   {{"verb", verb}, {"supplied", request.authorization ? "true" : "false"}});
        return refuse(request, HelperErrorCode::forbidden, required);
    }
    // The spent list keeps the SHA-256 of the form, not the form itself, so its entries are short
    // and of equal length.
    const std::string& form = *request.authorization;
    // 2. Replay: each external form serves one request, whatever it decides.
    if (!mutation_.used.record(LedgerHash::sha256Hex(form))) {
        log_.error("helper.authorization.replayed", {{"verb", verb}});
        return refuse(request, HelperErrorCode::forbidden,
                      "this administrator authorization was already used");
    }
    // 3. The right as installed.
    if (!rightGuard_->isIntact()) {
        // The form is spent by now but the nonce is not, so the same pending change can still be
        // approved with a new form once the right is restored, if it has not expired.
        log_.error("helper.right.redefined", {{"verb", verb}});
        return refuse(
            request, HelperErrorCode::forbidden,
            "the approval right was redefined; the helper refuses approvals and revocations until it is "
            "restored");
    }
    // 4. The authorization.
    if (!authorizer_->isAuthorized(form, RootJobAuthorization::right)) {
        // A failed authorization leaves the nonce pending too; a second try needs a new form but
        // no new begin.
        log_.error("helper.unauthorized", {{"verb", verb}, {"supplied", "true"}});
        return refuse(request, HelperErrorCode::forbidden, required);
    }
    // 5. The nonce, consumed from here on.
    const auto found = mutation_.pending.find(*request.nonce);
    if (found == mutation_.pending.end()) {
        log_.error("helper.nonce.unknown", {{"verb", verb}});
        return refuse(request, HelperErrorCode::forbidden,
                      "this approval's nonce is unknown or was already used; begin again");
    }
    // The change is moved out before erase() destroys the entry. Each refusal from here on costs
    // the caller the nonce and requires a new begin.
    const PendingChange change = std::move(found->second);
    mutation_.pending.erase(found);
    // 6. The peer that began.
    if (change.peerToken && (!peerToken || *peerToken != *change.peerToken)) {
        // A change begun with a token needs the same token now, and a missing one counts as a
        // mismatch. A change begun without a token skips this check.
        log_.error("helper.nonce.peerMismatch", {{"verb", verb}});
        return refuse(request, HelperErrorCode::forbidden,
                      "this approval's nonce was issued to another process; begin again");
    }
    // 7. Expiry.
    if (!(change.expires > now_())) {
        // begin() is the only place that purges, so an expired entry can still be found here. The
        // clock is read again after the lock is taken, so time spent waiting for it counts.
        log_.error("helper.nonce.expired", {{"verb", verb}});
        return refuse(request, HelperErrorCode::forbidden, "this approval's nonce expired; begin again");
    }
    // 8. The match of verb and change.
    if (request.verb == HelperVerb::revoke) {
        // If the nonce belongs to an approval, get_if returns null and control falls through to
        // the last refusal; the approve branch works the same way.
        if (const auto* revoke = std::get_if<PendingChange::Revoke>(&change.kind)) {
            if (!request.label || *request.label != revoke->label) {
                return refuse(request, HelperErrorCode::forbidden,
                              "not revoked: the nonce was issued for another label");
            }
            return applyRevoke(request, revoke->label);
        }
    } else if (request.verb == HelperVerb::approve) {
        if (const auto* approve = std::get_if<PendingChange::Approve>(&change.kind)) {
            // A missing hash is refused like a wrong one. The match ties the request to the exact
            // canonical bytes that begin() stored.
            if (!request.specSha256 || *request.specSha256 != approve->sha256) {
                log_.error("helper.approve.hash", {{"label", approve->spec.label}});
                return refuse(
                    request, HelperErrorCode::refused,
                    "not approved: the request's hash does not match the job definition being approved");
            }
            return applyApprove(request, approve->spec);
        }
    }
    return refuse(request, HelperErrorCode::forbidden, "this nonce was issued for a different change");
}

// Runs with the lock of mutate() held. The log paths are checked before the store is touched, so a
// refused path leaves both files alone.
HelperResponse RootHelperService::applyApprove(const HelperRequest& request, const RootJobSpec& spec) {
    std::optional<std::string> logProblem = logCheck_(spec.stdoutPath);
    // stderrPath is checked only when stdoutPath passed, so the caller hears of one problem at a
    // time.
    if (!logProblem) {
        logProblem = logCheck_(spec.stderrPath);
    }
    if (logProblem) {
        log_.error("helper.approve.log", {{"label", spec.label}, {"why", *logProblem}});
        return refuse(request, HelperErrorCode::refused, "not approved: log path refused: " + *logProblem);
    }
    try {
        store_.approve(spec);
    } catch (const RootHelperStoreError& error) {
        log_.error("helper.approve.failed", {{"label", spec.label}, {"error", error.describe()}});
        return refuse(request, HelperErrorCode::refused, "not approved: " + error.describe());
    } catch (const std::exception&) {
        return refuse(request, HelperErrorCode::internal, "not approved");
    }
    // The launch check comes after the approval and does not undo it. A job with an unsafe
    // permission is stored and answered with approved true, launchable false and the problem in
    // launchProblem.
    const std::optional<UnsafePermission> unsafe = launchCheck_(spec, environmentFor(spec));
    log_.info("helper.approved", {{"label", spec.label}, {"launchable", unsafe ? "false" : "true"}});
    JSONValue::Object result{{"label", JSONValue(spec.label)},
                             {"approved", JSONValue(true)},
                             {"launchable", JSONValue(!unsafe.has_value())}};
    if (unsafe) {
        result["launchProblem"] = JSONValue(unsafe->path + " is " + unsafe->why);
    }
    return HelperResponse::success(request.id, JSONValue(std::move(result)));
}

// The label comes from the pending change, already compared with the request's. Success does not
// mean that the label was listed before.
HelperResponse RootHelperService::applyRevoke(const HelperRequest& request, const std::string& label) {
    try {
        store_.revoke(label);
    } catch (const RootHelperStoreError& error) {
        log_.error("helper.revoke.failed", {{"label", label}, {"error", error.describe()}});
        return refuse(request, HelperErrorCode::refused, "not revoked: " + error.describe());
    } catch (const std::exception& error) {
        log_.error("helper.revoke.failed", {{"label", label}, {"error", error.what()}});
        return refuse(request, HelperErrorCode::refused, std::string("not revoked: ") + error.what());
    }
    log_.info("helper.revoked", {{"label", label}});
    return HelperResponse::success(
        request.id, JSONValue::object({{"label", JSONValue(label)}, {"revoked", JSONValue(true)}}));
}

}  // namespace marnow
