// approve: the owner's approval of job files the runner did not write itself.
//
// Approval binds bytes: the hash recorded is the one computed when the file
// was read for the review (and equals the pin when one was given), so a file
// changed after it was shown stays unapproved. Every path that approves ends
// in the owner's presence (env.ownerPresence, with the statement or set
// summary as the reason) or, for one pinned file only, a valid one-time
// approval token. Reviews and questions go to err, results to out.
#include <cmath>

#include "MarnowPlatform/approval/ApprovalTokenStore.hpp"
#include "MarnowPlatform/approval/Ed25519ApprovalChecker.hpp"
#include "MarnowPlatform/keychain/LedgerKeyPin.hpp"
#include "MarnowPlatform/safety/RootOwnedPath.hpp"
#include "cli/CtlRunner.hpp"
#include "core/SupportLayout.hpp"
#include "core/store/ApprovalReview.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

// Flattens the reviews' cut lists into one, in review order and with repeats kept, so that approve
// --all can put a single confirmCutForDisplay question for the whole set instead of one per file.
std::vector<std::string> allCut(const std::vector<CtlRunner::ReviewText>& reviews) {
    std::vector<std::string> cut;
    for (const auto& review : reviews) {
        cut.insert(cut.end(), review.cut.begin(), review.cut.end());
    }
    return cut;
}

// What the approval of a job written off says: it stays off until turned on.
std::string staysOffHint(const std::string& label) {
    return label + " is off: turn it on with marnowctl enable " + label;
}

// The newline goes between reviews only, never after the last, so callers add their own ending. No
// reviews give an empty text. Nothing is escaped here: the callers pass the finished text through
// SafeText::escape before it is printed.
std::string joinedReviews(const std::vector<CtlRunner::ReviewText>& reviews) {
    std::string text;
    for (std::size_t i = 0; i < reviews.size(); ++i) {
        text += (i == 0 ? "" : "\n") + reviews[i].text;
    }
    return text;
}

}  // namespace

// A keychain reference takes precedence over a literal, and a literal whose name is in
// secretLiteralNames is withheld. An item with keychainAccount "backup" gives kind "keychain" and
// value "keychain:backup". A secret literal gives kind "literal" with value null, so a reader of
// the JSON still learns that a literal is there.
JSONValue CtlRunner::envItemJSON(const EnvItem& item, const OnDisk& file) {
    // Secrecy goes by name, not by item, so if two items share a listed name both values are
    // withheld.
    const bool secret = std::find(file.secretLiteralNames.begin(), file.secretLiteralNames.end(),
                                  item.name) != file.secretLiteralNames.end();
    JSONValue value = JSONValue::null();
    if (item.keychainAccount) {
        value = JSONValue("keychain:" + *item.keychainAccount);
    } else if (item.value && !secret) {
        value = JSONValue(*item.value);
    }
    return JSONValue::object({{"name", JSONValue(item.name)},
                              {"kind", JSONValue(item.keychainAccount ? "keychain" : "literal")},
                              {"dangerous", JSONValue(ApprovalReview::isDangerousEnvName(item.name))},
                              {"value", std::move(value)}});
}

// The machine-readable counterpart of a review. Each key is present for each file: an unset
// working directory, stdout or stderr becomes null rather than being left out. The same goes for
// enabled, which has three states here: true, false, and null when the file does not say.
JSONValue CtlRunner::summaryJSON(const OnDisk& file) {
    auto strings = [](const std::vector<std::string>& texts) {
        JSONValue::Array array;
        for (const auto& text : texts) {
            array.emplace_back(text);
        }
        return JSONValue(std::move(array));
    };
    auto optional = [](const std::optional<std::string>& text) {
        return text ? JSONValue(*text) : JSONValue::null();
    };
    JSONValue::Array env;
    for (const EnvItem& item : file.env) {
        env.push_back(envItemJSON(item, file));
    }
    return JSONValue::object({{"label", JSONValue(file.label)},
                              {"sha256", JSONValue(file.sha256)},
                              {"program", JSONValue(file.program)},
                              {"valid", JSONValue(file.valid)},
                              {"problems", strings(file.problems)},
                              {"argv", strings(file.argv)},
                              {"workingDirectory", optional(file.workingDirectory)},
                              {"envKeys", strings(file.envKeys)},
                              {"stdout", optional(file.stdoutPath)},
                              {"stderr", optional(file.stderrPath)},
                              {"runAs", JSONValue(file.runAs)},
                              {"schedule", JSONValue(file.schedule)},
                              {"enabled", file.enabled ? JSONValue(*file.enabled) : JSONValue::null()},
                              {"env", JSONValue(std::move(env))}});
}

// Works without asking or writing anything. A ledger that does not load does not stop the listing;
// its state is reported beside the files. The survey is sorted into overlapping sets: with A
// approved and valid, B waiting and valid, and C waiting but invalid, pending is B and C,
// approvable is B, and rebuild is A and B.
void CtlRunner::approveList() const {
    const HashLedger::LoadResult loaded = LedgerFile(supportDir).read();
    const std::string state = loaded.stateText();
    const Survey survey = JobStore::configured(supportDir).survey(loaded.ifOk());

    std::vector<OnDisk> pending;
    std::vector<OnDisk> approvable;
    std::vector<OnDisk> rebuild;
    for (const OnDisk& file : survey.files) {
        // A file counts for a digest only if it is valid and the owner's prompt can state it. A
        // waiting file that fails this is still shown among the pending ones, but approve --all
        // will not cover it.
        const bool statement = file.valid && !approvalPromptLine(file).refused;
        if (!file.approved) {
            pending.push_back(file);
            if (statement) {
                approvable.push_back(file);
            }
        }
        // Outside the test for waiting files on purpose: the rebuild digest also covers files that
        // are approved already.
        if (statement) {
            rebuild.push_back(file);
        }
    }
    // approveAll picks its files by the same three conditions and compares its own digest with
    // this one. Change the filter in one place only and --expect would report a conflict although
    // no file had changed.
    const std::string digest = setDigest(approvable);
    const std::string rebuildDigest = setDigest(rebuild);
    const std::vector<Unapprovable> unapprovable = listEntry(survey);

    if (json) {
        JSONValue::Array pendingJSON;
        for (const OnDisk& file : pending) {
            pendingJSON.push_back(summaryJSON(file));
        }
        JSONValue::Array unapprovableJSON;
        for (const Unapprovable& row : unapprovable) {
            unapprovableJSON.push_back(
                JSONValue::object({{"label", JSONValue(row.label)}, {"reason", JSONValue(row.reason)}}));
        }
        env.out(
            encodeJSONLine(JSONValue::object({{"ok", JSONValue(true)},
                                              {"action", JSONValue("approvals")},
                                              {"ledger", JSONValue(state)},
                                              {"digest", JSONValue(digest)},
                                              {"rebuildDigest", JSONValue(rebuildDigest)},
                                              {"unapproved", JSONValue(std::move(pendingJSON))},
                                              {"unapprovable", JSONValue(std::move(unapprovableJSON))}})) +
            "\n");
        return;
    }

    std::string text = "ledger: " + state + "\n";
    if (!pending.empty()) {
        std::vector<ReviewText> reviews;
        for (const OnDisk& file : pending) {
            reviews.push_back(reviewText(file));
        }
        text += "\n" + joinedReviews(reviews) + "\n";
        text += "Review each file, then approve exactly what you reviewed:\n";
        text += "  marnowctl approve <label> --sha256 <hash from above>\n";
        text +=
            "  marnowctl approve --all --expect " + digest + "   (the valid files above, as listed now)\n";
    } else {
        text += "nothing is waiting for approval\n";
    }
    if (!unapprovable.empty()) {
        CtlFormat::Pairs rows;
        for (const Unapprovable& row : unapprovable) {
            rows.emplace_back(row.label, "unapprovable: " + row.reason);
        }
        text += "\n" + CtlFormat::block("unapprovable (skipped; look at them by hand)", rows);
    }
    // Only the text form makes the rebuild hint depend on the state. The JSON form carries
    // rebuildDigest whatever the ledger's state and leaves the decision to its reader.
    if (state != "ok") {
        text += "\nTo rebuild a ledger that cannot be trusted: marnowctl ledger rebuild --yes --expect " +
                rebuildDigest + "\n";
    }
    env.out(SafeText::escape(text, true));
}

// Surveys the files afresh instead of relying on an earlier listing; the digest ties the two
// together. From there the order matters: checks that can refuse come first, then the review, the
// owner's presence, the ledger key, the ledger write and last the reload. A refusal at any step
// before the key leaves the ledger as it was.
void CtlRunner::approveAll(const ApproveSpec& spec, const HashLedger& ledger) const {
    const Survey survey = jobStore().survey(&ledger);
    std::vector<OnDisk> set;
    for (const OnDisk& file : survey.files) {
        if (!file.approved && file.valid && !approvalPromptLine(file).refused) {
            set.push_back(file);
        }
    }
    const std::string digest = setDigest(set);
    // Tested before the empty set is handled, so a caller whose expected files are no longer
    // waiting gets a conflict and not a success with count 0.
    if (spec.expect && *spec.expect != digest) {
        throw CtlFailure(CtlExit::conflict, "conflict",
                         "the set of waiting job files changed since you listed it (digest " + digest +
                             ", you expected " + *spec.expect +
                             "); nothing was approved; list again and review");
    }
    // Without a digest the only proof of a review is the questions below, and those need a
    // terminal.
    if (!spec.expect && !env.isInteractive) {
        throw CtlFailure(
            CtlExit::usage, "usage",
            "approve --all needs --expect <digest> when this is not a terminal: take the digest from "
            "'approve --list' after reviewing the files it lists");
    }
    // An empty set is a success with count 0. Returning here spares the owner a prompt and creates
    // no key.
    if (set.empty()) {
        reportJobFileChange("approvedAll", "*", ledgerPath(), CtlReloadOutcome::notContacted, {},
                            {{"count", JSONValue(0)}}, "nothing is waiting for approval\n");
        return;
    }
    const std::string n = std::to_string(set.size());
    std::vector<ReviewText> reviews;
    for (const OnDisk& file : set) {
        reviews.push_back(reviewText(file));
    }
    // Filled only with --expect, where the digest stands in for the questions and the review is
    // printed just before the owner's prompt. Without it the review is printed above the
    // questions, and the empty header keeps it from appearing twice.
    std::optional<std::string> header;
    if (spec.expect) {
        header = "Approving ALL " + n + " job file(s):\n" + joinedReviews(reviews);
    } else {
        env.err(SafeText::escape(
            "These " + n + " job file(s) will be approved exactly as shown:\n\n" + joinedReviews(reviews),
            true));
        // The second question is put only after a yes to the first. A no to either ends in the
        // same refusal.
        if (!confirm("Approve " + n + " job file(s)?") || !confirmCutForDisplay(allCut(reviews))) {
            throw CtlFailure(CtlExit::declined, "declined",
                             "nothing approved (" + n + " job file(s) stay held)");
        }
    }
    const std::string reason = approvalPromptSummary(set, approveAllPromptReason(set.size(), digest));
    if (header) {
        env.err(SafeText::escape(*header + "\n", true));
    }
    if (const PresenceAnswer answer = askOwner(reason); !answer) {
        throw ownerRefusal("approve --all is the owner's, a token covers one job file", answer);
    }
    // The key has to be there before the ledger is written, but it is created only once the owner
    // has agreed, so a refusal leaves no new key behind.
    createLedgerKeyIfAbsent();
    // Records the hashes taken by the survey above; the files are not read again. That keeps the
    // record to what was reviewed, even if a file changes while the questions are open.
    recordApprovals(set);
    const CtlReloadOutcome outcome = requestReload();
    CtlFormat::Pairs rows;
    JSONValue::Array off;
    for (const OnDisk& file : set) {
        std::string value = file.sha256.substr(0, 12);
        // Compares an optional with false, so only a file that says so is listed as off. A file
        // with no enabled value does not match.
        if (file.enabled == false) {
            value += "  off: turn it on with marnowctl enable " + file.label;
            off.emplace_back(file.label);
        }
        rows.emplace_back(file.label, value);
    }
    // The "off" key is added only when at least one approved job is off, so its absence means
    // there are none.
    JSONValue::Object extra{{"count", JSONValue(static_cast<long long>(set.size()))}};
    if (!off.empty()) {
        extra.emplace("off", JSONValue(std::move(off)));
    }
    reportJobFileChange("approvedAll", "*", ledgerPath(), outcome, {}, extra,
                        "approved " + n + " job file(s)", rows);
}

// Two routes share the reading and validity checks. With --sha256, the hash must match, then a
// token is tried, then the owner's prompt. Without it, the user answers questions at the terminal,
// then the owner's prompt follows, and no token is looked for.
void CtlRunner::approveOne(const ApproveSpec& spec, const HashLedger& ledger) const {
    const std::string label = spec.label.value_or("");
    if (!spec.sha256 && !env.isInteractive) {
        throw CtlFailure(
            CtlExit::usage, "usage",
            "approve needs --sha256 <hash> when this is not a terminal: approve the bytes you reviewed, "
            "the hash is in 'approve --list'");
    }
    // Held in an optional so that the file read inside the try block outlives it, while store
    // errors are turned into this tool's own failure.
    std::optional<OnDisk> read;
    try {
        read.emplace(jobStore().onDisk(label, &ledger));
    } catch (const JobStoreError& error) {
        throw storeFailure(error);
    }
    const OnDisk& file = *read;
    // Comes before the pin is looked at, so a matching hash or a token does not get an invalid
    // file approved.
    if (!file.valid) {
        throw invalidForApproval(file);
    }
    const std::string path = jobFilePath(label);

    auto alreadyApproved = [&] {
        reportJobFileChange("approved", label, path, CtlReloadOutcome::notContacted, {},
                            {{"sha256", JSONValue(file.sha256)}}, label + "  already approved\n");
    };
    // Prints the review as a side effect and returns the failure for the caller to throw. The user
    // thus still sees the file whose statement the prompt could not carry.
    auto refusedStatement = [&](const std::string& refusal) {
        env.err(SafeText::escape(reviewText(file).text + "\n", true));
        return CtlFailure(
            CtlExit::unapproved, "unapproved",
            label + ": " + refusal +
                "; nothing was approved. This is a limit of the approval prompt only. A helper token "
                "does not need the prompt");
    };
    // The common last step of all three approving paths. It asks for no permission itself, so call
    // it only after a token was consumed or the owner said yes.
    auto approve = [&] {
        recordApprovals({file});
        const CtlReloadOutcome outcome = requestReload();
        JSONValue::Object extra{{"sha256", JSONValue(file.sha256)}};
        CtlFormat::Pairs rows{{"sha256", file.sha256}, {"program", file.program}, {"file", path}};
        if (file.enabled == false) {
            // Approval runs nothing that was written off: say how it runs.
            extra.emplace("enabled", JSONValue(false));
            extra.emplace("hint", JSONValue(staysOffHint(label)));
            rows.emplace_back("enabled", "no: " + staysOffHint(label));
        }
        reportJobFileChange("approved", label, path, outcome, {}, extra, "approved " + label, rows);
    };

    if (spec.sha256) {
        if (*spec.sha256 != file.sha256) {
            throw CtlFailure(CtlExit::conflict, "conflict",
                             path + " is not the file you looked at (its hash is " + file.sha256 +
                                 "); nothing was approved; look again");
        }
        // Must stay ahead of the token: approving the same bytes twice is a success that changes
        // nothing, and it should not use up a one-time token.
        if (file.approved) {
            alreadyApproved();
            return;
        }
        // An empty optional means the token was accepted and is now used. Otherwise the text says
        // why not, and is kept for the message in case the owner's prompt fails too.
        const std::optional<std::string> tokenRefusal = consumeApprovalToken(label, file.sha256);
        if (!tokenRefusal) {
            approve();
            return;
        }
        // Checked only after the token has failed, because a token approves without a prompt and
        // so is not bound by what a prompt can state.
        const PromptLine statement = approvalPromptLine(file);
        if (statement.refused) {
            throw refusedStatement(statement.text);
        }
        env.err(SafeText::escape(reviewText(file).text + "\n", true));
        // If the answer explains itself, the token's refusal is added as a side remark. If it does
        // not, the token's refusal becomes the main message.
        if (const PresenceAnswer answer = askOwner(statement.text); !answer) {
            throw ownerRefusal(
                answer.explained() ? "no approval token either: " + *tokenRefusal : *tokenRefusal, answer);
        }
        createLedgerKeyIfAbsent();
        approve();
        return;
    }

    if (file.approved) {
        alreadyApproved();
        return;
    }
    // Tested before the questions, so nobody confirms a file that the owner's prompt would then be
    // unable to name.
    const PromptLine statement = approvalPromptLine(file);
    if (statement.refused) {
        throw refusedStatement(statement.text);
    }
    const ReviewText review = reviewText(file);
    env.err(SafeText::escape(review.text, true));
    if (!confirm("Approve " + label + " exactly as shown?") || !confirmCutForDisplay(review.cut)) {
        throw CtlFailure(CtlExit::declined, "declined", "nothing approved (" + label + " stays held)");
    }
    if (const PresenceAnswer answer = askOwner(statement.text); !answer) {
        throw ownerRefusal("an unpinned approve takes no token", answer);
    }
    createLedgerKeyIfAbsent();
    approve();
}

// An environment without a presence check counts as a refusal, so no caller can take its absence
// for consent.
PresenceAnswer CtlRunner::askOwner(const std::string& reason) const {
    if (!env.ownerPresence) {
        return PresenceAnswer::refused(PresenceAnswer::Refusal::unconfirmed, "");
    }
    return env.ownerPresence(reason);
}

// The head is the caller's reason why no other way was open. If somebody declined, cancelled or
// let the prompt time out, that answer leads and the head appears only in verbose mode. In the
// other cases the head is always shown, after the answer's text if there is one, and followed by
// the hint in kOwnerTail. The exit code is the same for both.
CtlFailure CtlRunner::ownerRefusal(const std::string& head, const PresenceAnswer& answer) const {
    using Refusal = PresenceAnswer::Refusal;
    const bool answeredAtTheTerminal = answer.refusal == Refusal::notAccepted ||
                                       answer.refusal == Refusal::cancelled ||
                                       answer.refusal == Refusal::timedOut;
    if (answeredAtTheTerminal) {
        std::vector<std::string> details;
        if (verbose) {
            details.push_back("(" + head + ")");
            details.emplace_back(kOwnerHow);
        }
        return CtlFailure(CtlExit::unapproved, "unapproved", answer.text + "; nothing was approved", details);
    }
    return CtlFailure(
        CtlExit::unapproved, "unapproved",
        (answer.explained() ? answer.text + " (" + head + ")" : head) + std::string(kOwnerTail));
}

// Does nothing when the environment lacks either key function or when the key exists, so it can be
// called before each owner-approved write.
void CtlRunner::createLedgerKeyIfAbsent() const {
    if (!env.ledgerKeyExists || !env.provisionLedgerKey || env.ledgerKeyExists()) {
        return;
    }
    // Only a missing pin lets a new key be made. Any other verdict on the path stops here,
    // including one that finds something wrong with the pin.
    if (env.ledgerKeyPin &&
        !RootOwnedPath::judge(env.ledgerKeyPin->path, env.ledgerKeyPin->ownerUid, env.ledgerKeyPin->stopAt)
             .isMissing()) {
        return;  // a pinned key is not replaced by a new one; the ledger write says it cannot sign
    }
    const LedgerKeyProvision provision = env.provisionLedgerKey();
    // Throwing here keeps the ledger untouched, since callers write to it only after this returns.
    if (!provision) {
        throw CtlFailure(CtlExit::cannotWrite, "io",
                         "the runner ledger key could not be created (" +
                             (provision.problem.empty() ? std::string() : provision.problem + "; ") +
                             "is this the installed marnowctl?); nothing was approved");
    }
    env.err("created the runner ledger key (fingerprint: marnowctl ledger key-fingerprint)\n");
}

// The result reads the other way round from a usual check: nothing means the token was accepted, a
// text is the reason it was not. Failures of the store become such texts instead of exceptions, so
// that approveOne can go on to the owner's prompt.
std::optional<std::string> CtlRunner::consumeApprovalToken(const std::string& label,
                                                           const std::string& sha256) const {
    std::optional<Ed25519ApprovalChecker> checker;
    if (env.approvalPublicKey) {
        checker = Ed25519ApprovalChecker::fromPublicKey(*env.approvalPublicKey);
    }
    // Covers both an environment without a public key and a key from which no checker could be
    // made.
    if (!checker) {
        return "no approval helper key is installed, so no token can be valid";
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::duration<double>>(env.clock().now.time_since_epoch()).count();
    // Cuts to whole seconds, so 1700000000.9 becomes 1700000000.
    const auto now = static_cast<std::int64_t>(std::trunc(seconds));
    try {
        const ApprovalTokenStore store(
            env.approvalTokenDir.value_or(SupportLayout(supportDir).approvalTokensFolder()), supportDir);
        const ApprovalTokenDecision decision = store.consumeIfValid(label, sha256, now, *checker);
        if (!decision.isValid()) {
            return std::string(decision.reason());
        }
    } catch (const ApprovalStoreError& error) {
        // Having no token is the ordinary case for an owner at the terminal, so it gets a plain
        // sentence instead of the text for a store that failed.
        if (error.kind() == ApprovalStoreError::Kind::missing) {
            return "there is no approval token for " + label + " at this hash";
        }
        return "the approval token cannot be read or marked used (" + error.describe() + ")";
    } catch (const std::exception& error) {
        return "the approval token cannot be read or marked used (" + std::string(error.what()) + ")";
    }
    // Asked last, once the store has accepted the token, so the helper is not troubled with tokens
    // that fail locally. Where a helper is set up, both must agree.
    if (env.spendViaHelper && !env.spendViaHelper(label, sha256)) {
        return "the approval helper refused to spend the token (not reachable, not authentic, or already "
               "spent)";
    }
    return std::nullopt;
}

// Puts all files into one update, so approving 100 files rewrites the ledger once, not 100 times.
// It stores the hash carried by each OnDisk and not freshly read bytes, which is what ties the
// approval to the review. A failed write becomes a cannotWrite failure, and the callers then never
// reach the reload.
void CtlRunner::recordApprovals(const std::vector<OnDisk>& files) const {
    try {
        LedgerFile(supportDir).update([&files](HashLedger& ledger) {
            for (const OnDisk& file : files) {
                ledger.recordSha256(file.label, file.sha256);
            }
        });
    } catch (const LedgerError& error) {
        throw CtlFailure(CtlExit::cannotWrite, "io", "cannot write the hash ledger: " + error.describe());
    } catch (const std::exception& error) {
        throw CtlFailure(CtlExit::cannotWrite, "io",
                         "cannot write the hash ledger: " + std::string(error.what()));
    }
}

}  // namespace marnow
