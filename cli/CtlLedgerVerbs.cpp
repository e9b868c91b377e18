// The owner-only ledger verbs: rebuild (a new ledger approving every
// approvable job file as it is), resign (the one-time signing of an old,
// unsigned ledger), key-fingerprint and rekey.
//
// Each shows the owner what will be approved, then asks for the owner's
// presence; nothing is written before that answer. The rebuild replaces the
// ledger under ledger.lock; the resign adopts entries inside one locked
// update that first checks that the unsigned entries are still the ones
// shown, and writes nothing when they are not. Key bytes are reached only
// through the environment's key operations; only fingerprints are printed.
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "MarnowPlatform/keychain/LedgerKeyPin.hpp"
#include "MarnowPlatform/safety/RootOwnedPath.hpp"
#include "cli/CtlRunner.hpp"
#include "core/SupportLayout.hpp"
#include "core/keychain/LedgerKeyPinState.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

// Closes the rekey prompt and the summary form of the resign prompt, so either of them shown
// without END has been cut short.
constexpr std::string_view kPromptTail = " \u00b7 END";

// Why the key could not be made: the keychain's answer, and the question a
// program outside the installed folder must ask itself (the key's access
// list names the installed programs only).
std::string keyProblem(const LedgerKeyProvision& provision) {
    return (provision.problem.empty() ? std::string() : provision.problem + "; ") +
           "is this the installed marnowctl?";
}

// The separator goes between parts only: "a" and "b" with ", " give "a, b", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out += (i == 0 ? "" : std::string(separator)) + parts[i];
    }
    return out;
}

// Puts the review texts one after another with a newline between files. Given a cut list, it also
// gathers the names of the parts shortened in any of the files, which the rebuild uses for its
// second question.
std::string joinedReviews(const std::vector<OnDisk>& files, std::vector<std::string>* cut = nullptr) {
    std::string text;
    for (std::size_t i = 0; i < files.size(); ++i) {
        CtlRunner::ReviewText review = CtlRunner::reviewText(files[i]);
        text += (i == 0 ? "" : "\n") + review.text;
        if (cut != nullptr) {
            cut->insert(cut->end(), review.cut.begin(), review.cut.end());
        }
    }
    return text;
}

// A LedgerError as "its case name(\"message\")"; any other error by its text.
std::string ledgerErrorText(const std::exception& error) {
    if (const auto* ledgerError = dynamic_cast<const LedgerError*>(&error)) {
        return ledgerError->describe();
    }
    return error.what();
}

// Thrown inside the resign's locked update when the unsigned entries changed;
// the update then writes nothing.
struct LedgerChangedSinceShown {};

}  // namespace

// Runs in a fixed order: survey the files, compare the digest, show the reviews, get consent, ask
// for the owner's presence, then replace the ledger. Each refusal throws before the replace, so
// the old ledger stays as it was.
void CtlRunner::ledgerRebuild(bool yes, const std::optional<std::string>& expect) const {
    const Survey survey = jobStore().survey(nullptr);
    std::vector<OnDisk> files;
    for (const OnDisk& file : survey.files) {
        // A file is approved here if it is valid and its prompt line is not refused. Files held
        // back are listed separately from the same survey, so both lists describe one moment on
        // disk.
        if (file.valid && !approvalPromptLine(file).refused) {
            files.push_back(file);
        }
    }
    const std::vector<Unapprovable> held = listEntry(survey);
    const std::string digest = setDigest(files);
    const std::string n = std::to_string(files.size());

    // Compared on a terminal too, whenever a digest was given. Past this point, a given digest is
    // known to match the files about to be approved.
    if (expect && *expect != digest) {
        throw CtlFailure(CtlExit::conflict, "conflict",
                         "the job files changed since you listed them (rebuild digest " + digest +
                             ", you expected " + *expect +
                             "); nothing was done; list again with 'approve --list' and review");
    }
    // Going on would replace the ledger with an empty one and drop every approval in it. A folder
    // with no job files and nothing held does not stop here, and its rebuild writes an empty
    // ledger.
    if (files.empty() && !held.empty()) {
        std::vector<std::string> pairs;
        for (const Unapprovable& row : held) {
            pairs.push_back(row.label + ": " + row.reason);
        }
        throw CtlFailure(CtlExit::unapproved, "unapproved",
                         "nothing to rebuild: every job file is held and none can be approved (" +
                             joined(pairs, "; ") + "); the ledger was not touched");
    }

    std::vector<std::string> cut;
    const std::string reviews = joinedReviews(files, &cut);
    const std::string header = "Rebuilding the ledger and approving " + n + " job file(s):\n" + reviews;
    // Both options are needed to skip the question. With --yes alone the verb still asks on a
    // terminal and fails without one, because the digest is what ties the consent to a reviewed
    // list.
    const bool pinned = yes && expect;
    if (!pinned) {
        if (!env.isInteractive) {
            throw CtlFailure(
                CtlExit::usage, "usage",
                "ledger rebuild approves every valid job file; without a terminal it needs --yes AND "
                "--expect <rebuildDigest> (review the files with 'approve --list', which prints the "
                "digest)");
        }
        std::string shown = "The ledger will be rebuilt and ALL " + n +
                            " valid job file(s) approved exactly as shown (force markers are cleared):\n\n" +
                            reviews;
        if (!held.empty()) {
            std::vector<std::string> labels;
            for (const Unapprovable& row : held) {
                labels.push_back(row.label);
            }
            shown += "\nskipped, not approvable: " + joined(labels, ", ") + "\n";
        }
        env.err(SafeText::escape(shown, true));
        // The question about shortened parts comes only after a yes to the first one, and both
        // need a yes.
        if (!confirm("Rebuild the ledger and approve these " + n + " job file(s)?") ||
            !confirmCutForDisplay(cut)) {
            throw CtlFailure(CtlExit::declined, "declined", "ledger not rebuilt");
        }
    }

    const std::string prompt = approvalPromptSummary(files, rebuildPromptReason(files.size(), digest));
    if (pinned) {
        // The interactive path has already printed the reviews; this prints them for the pinned
        // path, so the files are listed before the presence prompt in either case.
        env.err(SafeText::escape(header + "\n", true));
    }
    // --yes does not replace this step: the owner's presence is asked for on both paths.
    if (const PresenceAnswer answer = askOwner(prompt); !answer) {
        throw ownerRefusal("ledger rebuild is the owner's, a token covers one job file", answer);
    }

    // Starts from nothing rather than from the old ledger. That is how the force markers are
    // cleared, and how entries without a file in the list disappear.
    HashLedger fresh({}, {}, {});
    for (const OnDisk& file : files) {
        // Records the hash taken in the survey, not a new one. If a file is edited while the
        // questions are open, the approval still covers the content that was shown.
        fresh.recordSha256(file.label, file.sha256);
    }
    try {
        LedgerFile(supportDir).replace(fresh, env.clock().now);
    } catch (const std::exception& error) {
        throw CtlFailure(CtlExit::cannotWrite, "io",
                         "cannot write the hash ledger: " + ledgerErrorText(error));
    }
    const CtlReloadOutcome outcome = requestReload();
    // The first warning is always given, because the loss of the force markers is easy to miss.
    // Held files are added with their reasons when there are any.
    std::vector<std::string> warnings{
        "every valid job file on disk is now approved as it is; force markers were cleared (run 'enable "
        "--force' "
        "again where you need it)"};
    if (!held.empty()) {
        std::vector<std::string> pairs;
        for (const Unapprovable& row : held) {
            pairs.push_back(row.label + " (" + row.reason + ")");
        }
        warnings.push_back("not approved, still held: " + joined(pairs, "; "));
    }
    // The change covers the whole ledger, so "*" stands where other verbs report a job label.
    reportJobFileChange("ledgerRebuilt", "*", ledgerPath(), outcome, warnings,
                        {{"count", JSONValue(static_cast<long long>(files.size()))}}, "ledger rebuilt",
                        {{"job files", n + " approved"}, {"file", ledgerPath()}});
}

// Goes through its refusals first, then sorts the unsigned entries by whether a file on disk still
// has their hash. What follows is one of three endings: sign the matching entries, create just the
// key, or report that there is nothing to sign.
void CtlRunner::ledgerResign() const {
    const LedgerFile ledgerFile(supportDir);
    const HashLedger::LoadResult loaded = ledgerFile.read();
    if (const std::string* reason = loaded.ifCorrupt()) {
        throw CtlFailure(CtlExit::cannotWrite, "io",
                         "the hash ledger is unusable (" + *reason +
                             "); nothing was signed. Rebuild it with 'ledger rebuild'");
    }
    const HashLedger ledger = loaded.ifOk() != nullptr ? *loaded.ifOk() : HashLedger({}, {}, {});

    const std::vector<std::string> neverSigned = ledger.neverSignedLabels();
    // The unverified labels include entries that do have a signature, but one that does not
    // verify. Taking out the never-signed labels leaves those; they are named in a warning and not
    // signed.
    std::vector<std::string> badSignature;
    for (const std::string& label : ledger.unverifiedLabels()) {
        if (std::find(neverSigned.begin(), neverSigned.end(), label) == neverSigned.end()) {
            badSignature.push_back(label);
        }
    }

    const std::string marker = SupportLayout(supportDir).ledgerMigratedMarker();
    struct stat markerStat {};
    // Any one of three signs ends the migration: a verified job entry, a verified trashed entry or
    // the marker file. lstat does not follow links, so a marker that is a dangling symlink still
    // counts as present.
    if (!ledger.jobs.empty() || !ledger.trashed.empty() || ::lstat(marker.c_str(), &markerStat) == 0) {
        throw CtlFailure(CtlExit::conflict, "conflict",
                         "the ledger is already signed (or was migrated once); 'ledger resign' is a one-time "
                         "migration. Approve job files with 'approve'");
    }
    if (env.ledgerKeyExists && env.ledgerKeyExists()) {
        throw CtlFailure(
            CtlExit::conflict, "conflict",
            "the runner ledger key already exists, so the one-time migration has run; an unsigned "
            "ledger now means its signatures were removed. Approve job files with 'approve'");
    }
    // Every verdict other than missing stops the verb, including a pin file that the ownership
    // check does not accept.
    if (env.ledgerKeyPin &&
        !RootOwnedPath::judge(env.ledgerKeyPin->path, env.ledgerKeyPin->ownerUid, env.ledgerKeyPin->stopAt)
             .isMissing()) {
        throw CtlFailure(
            CtlExit::conflict, "conflict",
            "a root-owned ledger key pin exists at " + env.ledgerKeyPin->path +
                ", so signing is already anchored; approve job files with 'approve' or recover with "
                "'ledger rebuild'");
    }

    const Survey survey = jobStore().survey(nullptr);
    // emplace keeps the first file when two carry the same label.
    std::map<std::string, OnDisk, std::less<>> validByLabel;
    for (const OnDisk& file : survey.files) {
        if (file.valid) {
            validByLabel.emplace(file.label, file);
        }
    }
    // Holds every never-signed entry, also those that will be left out, because the locked update
    // compares the whole unsigned set with what was read here. signable is the part that gets a
    // signature.
    HashLedger::HashMap expected;
    std::vector<OnDisk> signable;
    std::vector<std::string> leftOut;
    for (const std::string& label : neverSigned) {
        // at() throws for an absent label, so this relies on each never-signed label being present
        // in unverifiedJobs.
        const std::string& hash = ledger.unverifiedJobs.at(label).sha256;
        expected.emplace(label, hash);
        const auto found = validByLabel.find(label);
        // The hash must match as well as the label. If the entry holds hash A and the file now
        // hashes to B, the edited content was not what the entry approved, so the label goes to
        // leftOut.
        if (found != validByLabel.end() && found->second.sha256 == hash) {
            signable.push_back(found->second);
        } else {
            leftOut.push_back(label);
        }
    }
    std::vector<std::string> warnings;
    if (!badSignature.empty()) {
        warnings.push_back("entries with a signature that does not verify were left unapproved: " +
                           joined(badSignature, ", "));
    }
    if (!leftOut.empty()) {
        warnings.push_back("entries with no job file of that hash on disk were left unapproved: " +
                           joined(leftOut, ", "));
    }

    if (!signable.empty()) {
        const std::size_t n = signable.size();
        const std::string digest = setDigest(signable);
        std::string prompt;
        // A single entry gets the same prompt line as an ordinary approval, unless that line is
        // refused. Otherwise the prompt gives the count, the digest and the risk markers of the
        // set.
        if (n == 1 && !approvalPromptLine(signable.front()).refused) {
            prompt = approvalPromptLine(signable.front()).text;
        } else {
            prompt = resignPromptReason(n, digest) + riskMarkers(signable) + std::string(kPromptTail);
        }
        env.err(SafeText::escape("Signing the existing ledger of " + std::to_string(n) +
                                     (n == 1 ? " entry" : " entries") + " as it is:\n\n" +
                                     joinedReviews(signable) + "\n",
                                 true));
        if (const PresenceAnswer answer = askOwner(prompt); !answer) {
            throw ownerRefusal("signing the ledger is the owner's, a token covers one job file", answer);
        }
        // Failing to provision a key is not final. If the ledger file already offers a signer and
        // a trial signature works, the verb continues with that key; without a provision function
        // it depends on the signer alone.
        const LedgerKeyProvision provision = env.provisionLedgerKey ? env.provisionLedgerKey() : false;
        if (!provision) {
            const auto signer = ledgerFile.signer();
            if (!signer || !signer->sign("")) {
                throw CtlFailure(CtlExit::cannotWrite, "io",
                                 "the runner ledger key could not be created or read (" +
                                     keyProblem(provision) + "); nothing was signed");
            }
        }
        std::set<std::string, std::less<>> adopting;
        for (const OnDisk& file : signable) {
            adopting.insert(file.label);
        }
        try {
            // The entries are compared again under the lock, since the ledger may have changed
            // while the owner was being asked. The exception used to back out does not derive from
            // std::exception, so it needs its own handler.
            ledgerFile.update([&](HashLedger& current) {
                if (!current.adoptNeverSigned(expected, adopting)) {
                    throw LedgerChangedSinceShown{};
                }
            });
        } catch (const LedgerChangedSinceShown&) {
            throw CtlFailure(
                CtlExit::conflict, "conflict",
                "the ledger changed after you were shown it; nothing was signed. Run 'ledger resign' "
                "again and review what it lists");
        } catch (const std::exception& error) {
            throw CtlFailure(CtlExit::cannotWrite, "io",
                             "cannot write the hash ledger: " + ledgerErrorText(error));
        }
        try {
            // Written after the signed ledger. In the other order, a failed update would leave a
            // marker that makes the next attempt refuse to run.
            LedgerFile::atomicWrite("migrated\n", marker);
        } catch (...) {
            // The marker only speeds up a later refusal; the signed entries refuse it too.
        }
        const CtlReloadOutcome outcome = requestReload();
        reportJobFileChange("ledgerResigned", "*", ledgerPath(), outcome, warnings,
                            {{"count", JSONValue(static_cast<long long>(n))}}, "ledger signed",
                            {{"entries", std::to_string(n) + " signed"}, {"file", ledgerPath()}});
        return;
    }

    // Reached when no entry can be signed. If the environment can tell that no key exists, the key
    // is created now, so that later approvals have one to sign with.
    if (env.ledgerKeyExists && !env.ledgerKeyExists()) {
        const std::string reason =
            promptPrefix() + "create the runner ledger key; there are no existing entries to sign";
        env.err(
            SafeText::escape("Creating the runner ledger key (no existing approvals to sign).\n\n", true));
        if (const PresenceAnswer answer = askOwner(reason); !answer) {
            throw ownerRefusal("creating the runner ledger key is the owner's", answer);
        }
        const LedgerKeyProvision provision = env.provisionLedgerKey ? env.provisionLedgerKey() : false;
        if (!provision) {
            throw CtlFailure(CtlExit::cannotWrite, "io",
                             "the runner ledger key could not be created (" + keyProblem(provision) + ")");
        }
        try {
            // Here too a failed marker is ignored: the key now exists, and the key check near the
            // top refuses a second run by itself.
            LedgerFile::atomicWrite("migrated\n", marker);
        } catch (...) {
        }
        // The ledger did not change, so the daemon is not contacted and no daemon row appears.
        // This call uses the overload that takes finished text, which is why the sentence brings
        // its own newline.
        reportJobFileChange("ledgerResigned", "*", ledgerPath(), CtlReloadOutcome::notContacted, warnings,
                            {{"count", JSONValue(0)}}, "runner ledger key created; nothing to sign\n");
        return;
    }
    // Still a success with count 0. The warnings gathered above name the entries that were passed
    // over and say why.
    reportJobFileChange("ledgerResigned", "*", ledgerPath(), CtlReloadOutcome::notContacted, warnings,
                        {{"count", JSONValue(0)}},
                        "nothing to sign: no unsigned entry matches a job file on disk\n");
}

// A missing fingerprint function and an empty result are treated alike, as no readable key.
void CtlRunner::ledgerKeyFingerprint() const {
    const auto fingerprint = env.ledgerKeyFingerprint ? env.ledgerKeyFingerprint() : nullptr;
    if (!fingerprint) {
        throw CtlFailure(CtlExit::unreadable, "unreadable",
                         "no trusted runner ledger key: run the installed marnowctl after 'ledger resign'");
    }
    // Printing the fingerprint in these two states could lead someone to pin a key that is
    // refused. The other pin states go on to print it.
    if (fingerprint->pin == LedgerKeyPinState::mismatch || fingerprint->pin == LedgerKeyPinState::untrusted) {
        throw CtlFailure(
            CtlExit::conflict, "conflict",
            "ledger key pin " + std::string(rawValue(fingerprint->pin)) +
                ": the key present is refused, so its fingerprint is not printed. Recover with 'ledger "
                "rekey' after review");
    }
    // Nothing but the fingerprint goes to env.out, whether or not json is set, so a script can
    // capture it directly.
    env.out(fingerprint->sha256 + "\n");
}

// Makes the new key in memory before asking, so that the prompt can name its fingerprint, and
// hands it to the key operation only after the owner agrees. The ledger itself is not rewritten
// here, so a rebuild has to follow.
void CtlRunner::ledgerRekey() const {
    if (!env.rekeyLedgerKey) {
        throw CtlFailure(CtlExit::failure, "unsupported",
                         "this marnowctl cannot replace the runner ledger key");
    }
    std::string key(32, '\0');
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for: after 20 of the 32, the next round asks for
    // 12 at offset 20. A call interrupted by a signal is repeated, and any other error ends the
    // verb before the owner is asked.
    while (filled < key.size()) {
        const ssize_t n = ::getrandom(key.data() + filled, key.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw CtlFailure(CtlExit::failure, "internal", "no random bytes for a new ledger key");
        }
        filled += static_cast<std::size_t>(n);
    }
    const std::string fingerprint = LedgerHash::sha256Hex(key);
    // The prompt shows the first 12 hex digits to keep it short; the full fingerprint is printed
    // once the key has been replaced.
    const std::string reason = promptPrefix() + "new ledger key " + fingerprint.substr(0, 12) +
                               " replaces the current one; every approval is rebuilt after" +
                               std::string(kPromptTail);
    env.err(
        SafeText::escape("Replacing the runner ledger key. Afterwards no approval verifies until the pin is "
                         "replaced\n(install-local.sh --replace-pin <the fingerprint printed below>) and "
                         "'marnowctl ledger rebuild' runs.\n\n",
                         true));
    // The writes go through a volatile pointer because the compiler could otherwise drop them, as
    // the buffer is not read again.
    auto forget = [&key] {
        volatile char* bytes = key.data();
        for (std::size_t i = 0; i < key.size(); ++i) {
            bytes[i] = 0;
        }
    };
    if (const PresenceAnswer answer = askOwner(reason); !answer) {
        forget();
        throw ownerRefusal("replacing the runner ledger key is the owner's", answer);
    }
    const LedgerRekeyResult result = env.rekeyLedgerKey(key);
    // Clears the key before the result is looked at, since each branch below leaves by a return or
    // a throw.
    forget();
    if (std::holds_alternative<LedgerRekeyResult::Replaced>(result.value)) {
        // The fingerprint goes to env.out by itself and the next step to env.err, so captured
        // output holds just the value to pin.
        env.out(fingerprint + "\n");
        env.err("next: scripts/install-local.sh --replace-pin " + fingerprint +
                ", then 'marnowctl ledger rebuild'\n");
        return;
    }
    if (std::holds_alternative<LedgerRekeyResult::NotOurs>(result.value)) {
        throw CtlFailure(CtlExit::conflict, "conflict",
                         "the keychain item is not ours (its access list names other programs); nothing was "
                         "changed. Review it, delete it by hand, then run 'ledger rekey' again");
    }
    // Assumes that Failed is the one alternative left after the two tests above; std::get throws
    // if it is not. A new kind of result needs its own branch before this point.
    throw CtlFailure(
        CtlExit::cannotWrite, "io",
        "the runner ledger key could not be replaced (" +
            std::get<LedgerRekeyResult::Failed>(result.value).reason +
            "); nothing was printed. If the old key was already removed there is no key now: run "
            "'ledger rekey' again to create one");
}

}  // namespace marnow
