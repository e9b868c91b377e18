/*
 * Runs the approve command through the fixture's run() and checks the exit status, the captured
 * output and what the ledger then holds, for the list, single files, the whole set and signed
 * tokens. A test puts job files in place, sets presence (how the owner's password step ends),
 * interactive and answers (the replies typed), then runs the command; reasons collects the prompts
 * shown to the owner. These settings carry over between the runs of one test, so a step that needs
 * a different answer must set it first. An empty reasons shows that a run ended without asking the
 * owner.
 */
#include <filesystem>

#include "MarnowPlatform/approval/ApprovalTokenStore.hpp"
#include "cli/CtlExit.hpp"
#include "cli/CtlRunner.hpp"
#include "tests/cli/CtlVerbFixture.hpp"
#include "tests/platform/approval/TestEd25519Key.hpp"

namespace marnow {
namespace {

using ApproveTest = test::CtlVerbTest;

// Starts with "; " because it is joined straight onto a reason, and has no line feed, so a test
// that compares the whole message adds one.
const std::string kOwnerTail =
    "; nothing was approved. The owner approves at a terminal of their own with their own password; an "
    "agent's approval needs a token from the approval helper";

// The three values are spliced into the JSON text unescaped, so they must not contain a quote or a
// backslash.
std::string jobBytes(const std::string& label, const std::string& program = "/bin/echo",
                     const std::string& argument = "hi") {
    // Decoding and encoding again yields the bytes the encoder writes, so the files differ only in
    // what the caller varies, and equal arguments give equal hashes.
    return JobDefinition::decode(R"({"label":")" + label + R"(","argv":[")" + program + R"(",")" + argument +
                                 R"("],"enabled":true,"triggers":{"interval":600}})")
        .encoded();
}

TEST_F(ApproveTest, ListShowsWhatWaitsAndHowToApproveIt) {
    ASSERT_EQ(run({"approve", "--list"}), 0);
    EXPECT_EQ(captured->out,
              "ledger: missing\nnothing is waiting for approval\n\nTo rebuild a ledger that cannot be "
              "trusted: marnowctl ledger rebuild --yes --expect " +
                  LedgerHash::sha256Hex("") + "\n");

    // One file of each sort: a can be approved, dotted is valid but its prompt refuses it, bad is
    // invalid for its empty argv, and ok is approved already. The expectations below follow from
    // this mix.
    putJob("a", jobBytes("a"));
    putJob("dotted", jobBytes("dotted", "/opt/x/../bin/y"));
    putJob("bad", "{\"label\":\"bad\",\"argv\":[]}");
    putApproved("ok");
    ASSERT_EQ(run({"approve", "--list"}), 0);
    const std::string& out = captured->out;
    EXPECT_EQ(out.rfind("ledger: ok\n\n", 0), 0u) << out;
    const OnDisk a = store().onDisk("a", nullptr);
    EXPECT_NE(out.find(CtlRunner::reviewText(a).text), std::string::npos);
    EXPECT_NE(out.find("  invalid "), std::string::npos);  // invalid files are shown with their problems
    EXPECT_EQ(out.find("\nok\n"), std::string::npos);      // approved files are not
    // The digest offered for --all covers a alone. Were dotted or bad counted in it, the suggested
    // command would pin files that it cannot approve.
    EXPECT_NE(out.find("  marnowctl approve --all --expect " + CtlRunner::setDigest({a}) +
                       "   (the valid files above, as listed now)\n"),
              std::string::npos);
    // The path /opt/x/../bin/y has a ".." component, so dotted is listed apart, with the reason,
    // and not among the files that --all takes.
    EXPECT_NE(
        out.find("unapprovable (skipped; look at them by hand)\n  dotted  unapprovable: its approval prompt "
                 "refuses it: its program path has a '.' or '..' component"),
        std::string::npos)
        << out;

    // The second argument of run() selects JSON output, which outJSON() then reads.
    ASSERT_EQ(run({"approve", "--list"}, true), 0);
    const JSONValue list = outJSON();
    EXPECT_EQ(list.find("ledger")->asString(), "ok");
    EXPECT_EQ(list.find("digest")->asString(), CtlRunner::setDigest({a}));
    // A rebuild covers the approved file as well, so its digest is taken over a and ok, while the
    // approval digest above is over a only. Dotted and bad are in neither.
    EXPECT_EQ(list.find("rebuildDigest")->asString(),
              CtlRunner::setDigest({a, store().onDisk("ok", nullptr)}));
    // An invalid or unapprovable file still counts as unapproved, so dotted appears in both
    // arrays.
    EXPECT_EQ(list.find("unapproved")->asArray().size(), 3u);  // a, bad and dotted
    EXPECT_EQ(list.find("unapprovable")->asArray().size(), 1u);
}

TEST_F(ApproveTest, ApprovingOnePinnedFileNeedsTheOwner) {
    putJob("a", jobBytes("a"));
    const std::string hash = sha("a");
    // Read before any run, so that the review and the prompt can be compared with the file as it
    // stood then.
    const OnDisk reviewed = store().onDisk("a", nullptr);

    // no presence operation at all, then the owner refusing
    EXPECT_EQ(run({"approve", "a", "--sha256", hash}), CtlExit::unapproved);
    // The review comes first, even though the approval then fails: the caller sees what was at
    // stake before the reason for the refusal.
    EXPECT_EQ(captured->err, CtlRunner::reviewText(reviewed).text +
                                 "\nmarnowctl: no approval helper key is "
                                 "installed, so no token can be valid" +
                                 kOwnerTail + "\n");
    presence = false;
    EXPECT_EQ(run({"approve", "a", "--sha256", hash}), CtlExit::unapproved);
    EXPECT_FALSE(approved("a"));

    presence = true;
    ASSERT_EQ(run({"approve", "a", "--sha256", hash}, true), 0) << captured->out;
    EXPECT_TRUE(approved("a"));
    // The owner is asked with the one-line statement built from the same reading of the file as
    // the review.
    EXPECT_EQ(reasons.back(), CtlRunner::approvalPromptLine(reviewed).text);
    EXPECT_EQ(outJSON().find("sha256")->asString(), hash);
    EXPECT_EQ(outJSON().find("action")->asString(), "approved");

    // already approved: reported without asking again
    reasons.clear();
    // The clear above drops the prompt left by the approval just made. Since presence is still
    // true, a needless question would be granted and the exit status alone would not reveal it.
    ASSERT_EQ(run({"approve", "a", "--sha256", hash}), 0);
    EXPECT_EQ(captured->out, "a  already approved\n");
    EXPECT_TRUE(reasons.empty());
}

// A wrong password reads plainly; what the step needed and how it can be
// done otherwise is for --verbose.
TEST_F(ApproveTest, ARefusedPasswordIsSaidPlainly) {
    putJob("a", jobBytes("a"));
    const std::string hash = sha("a");
    presence = PresenceAnswer::refused(PresenceAnswer::Refusal::notAccepted,
                                       "the password of owner was not accepted");
    interactive = true;
    // The head is the extra explanation that must be missing from the plain message and present in
    // the verbose one.
    struct Case {
        std::vector<std::string> args;
        std::deque<std::string> answers;
        std::string head;
    };
    // The pinned form has no typed answers because the hash replaces the y/N question; the two
    // unpinned forms need a "y" to get as far as the password.
    for (const Case& c : std::vector<Case>{
             {{"approve", "a", "--sha256", hash},
              {},
              "no approval token either: no approval helper key is installed, so no token can be valid"},
             {{"approve", "a"}, {"y"}, "an unpinned approve takes no token"},
             {{"approve", "--all"}, {"y"}, "approve --all is the owner's, a token covers one job file"},
         }) {
        answers = c.answers;
        EXPECT_EQ(run(c.args), CtlExit::unapproved) << c.args.back();
        const std::string expected =
            "marnowctl: the password of owner was not accepted; nothing was approved\n";
        // Compares only the end of the output, after the review and any question. The min keeps
        // the unsigned subtraction from wrapping: with 10 characters captured and 80 expected it
        // gives 10 - 10 = 0, so the whole text is compared and the test fails plainly instead of
        // substr throwing.
        EXPECT_EQ(
            captured->err.substr(captured->err.size() - std::min(captured->err.size(), expected.size())),
            expected);
        EXPECT_EQ(captured->err.find(c.head), std::string::npos) << captured->err;
        EXPECT_FALSE(approved("a"));
        // A refusal must not even create an empty ledger, which would turn "missing" into "ok" in
        // the list.
        EXPECT_FALSE(std::filesystem::exists(support + "/ledger.json")) << "nothing was written";

        // Set again so that the verbose run starts with the same replies as the plain one.
        answers = c.answers;
        Args verbose = c.args;
        verbose.push_back("--verbose");
        EXPECT_EQ(run(verbose), CtlExit::unapproved) << c.args.back();
        const std::string detailed =
            "marnowctl: the password of owner was not accepted; nothing was approved\n  (" + c.head +
            ")\n  " + std::string(CtlRunner::kOwnerHow) + "\n";
        EXPECT_EQ(
            captured->err.substr(captured->err.size() - std::min(captured->err.size(), detailed.size())),
            detailed);
        EXPECT_FALSE(approved("a"));
    }
    // A question left unanswered or cancelled reads the same way.
    presence = PresenceAnswer::refused(PresenceAnswer::Refusal::timedOut,
                                       "no password was typed within 120 seconds");
    answers = {"y"};
    EXPECT_EQ(run({"approve", "a"}), CtlExit::unapproved);
    // Cutting at the last "marnowctl: " drops the review and the question, leaving the final
    // message to be compared whole.
    EXPECT_EQ(captured->err.substr(captured->err.rfind("marnowctl: ")),
              "marnowctl: no password was typed within 120 seconds; nothing was approved\n");
    // Without a terminal to ask on, the refusal says how an approval can be made.
    presence = PresenceAnswer::refused(PresenceAnswer::Refusal::noTerminal, "there is no terminal");
    // Unlike the two refusals above, this one gives the token reason and the owner's instructions
    // without --verbose, because typing again would not help where there is no terminal.
    EXPECT_EQ(run({"approve", "a", "--sha256", hash}), CtlExit::unapproved);
    EXPECT_EQ(
        captured->err.substr(captured->err.rfind("marnowctl: ")),
        "marnowctl: there is no terminal (no approval token either: no approval helper key is installed, so "
        "no token can be valid)" +
            kOwnerTail + "\n");
}

TEST_F(ApproveTest, BytesChangedSinceTheReviewAreRefused) {
    putJob("a", jobBytes("a"));
    // Taken before the file is rewritten, so it plays the hash of a review that has gone stale.
    const std::string reviewed = sha("a");
    putJob("a", jobBytes("a", "/bin/echo", "changed"));
    presence = true;
    EXPECT_EQ(run({"approve", "a", "--sha256", reviewed}), CtlExit::conflict);
    EXPECT_EQ(captured->err, "marnowctl: " + jobPath("a") + " is not the file you looked at (its hash is " +
                                 sha("a") + "); nothing was approved; look again\n");
    // The hash is compared before the owner is asked, so even a willing owner is not prompted for
    // bytes nobody reviewed.
    EXPECT_TRUE(reasons.empty());
    EXPECT_FALSE(approved("a"));

    // the bytes recorded are those read for the review, even if the file
    // changes while the owner is being asked
    const std::string current = sha("a");
    // The hook swaps the file while the owner is being asked. The run still succeeds and records
    // the reviewed hash; a second read of the file at that point would record bytes the owner
    // never saw.
    onPresence = [this] { putJob("a", jobBytes("a", "/bin/echo", "swapped")); };
    ASSERT_EQ(run({"approve", "a", "--sha256", current}), 0);
    EXPECT_EQ(ledgerNow().jobs.at("a"), current);
    // The ledger holds the reviewed hash but the disk now holds the swapped bytes, so the job does
    // not count as approved.
    EXPECT_FALSE(approved("a"));
}

TEST_F(ApproveTest, UnpinnedApprovalAsksOnTheTerminal) {
    putJob("a", jobBytes("a"));
    EXPECT_EQ(run({"approve", "a"}), CtlExit::usage);  // no terminal: the hash is needed

    interactive = true;
    presence = true;
    answers = {"n"};
    EXPECT_EQ(run({"approve", "a"}), CtlExit::declined);
    EXPECT_NE(captured->err.find("Approve a exactly as shown? [y/N] "), std::string::npos);
    // Declining at the y/N question ends the run before the password step.
    EXPECT_TRUE(reasons.empty());

    // "yes" passes the question as "y" does, so this run reaches the owner's refusal.
    answers = {"yes"};
    presence = false;
    EXPECT_EQ(run({"approve", "a"}), CtlExit::unapproved);
    EXPECT_NE(captured->err.find("marnowctl: an unpinned approve takes no token" + kOwnerTail),
              std::string::npos);

    answers = {"y"};
    presence = true;
    ASSERT_EQ(run({"approve", "a"}), 0);
    EXPECT_TRUE(approved("a"));

    // a refused statement is refused before any question
    putJob("dotted", jobBytes("dotted", "/opt/x/../run.sh"));
    // Reset because the runs above asked questions; zero afterwards proves that the path was
    // refused first.
    questions = 0;
    EXPECT_EQ(run({"approve", "dotted"}), CtlExit::unapproved);
    EXPECT_EQ(questions, 0);
    EXPECT_NE(captured->err.find("marnowctl: dotted: its program path has a '.' or '..' component"),
              std::string::npos);
}

TEST_F(ApproveTest, AJobWrittenOffSaysItStaysOffBeforeAndAfterItsApproval) {
    putJob("off",
           JobDefinition::decode(
               R"({"label":"off","argv":["/bin/echo","hi"],"enabled":false,"triggers":{"interval":600}})")
               .encoded());
    putJob("on", jobBytes("on"));
    const std::string staysOff = "  enabled        no \u2014 it stays off after approval\n";
    EXPECT_NE(CtlRunner::reviewText(store().onDisk("off", nullptr)).text.find(staysOff), std::string::npos)
        << CtlRunner::reviewText(store().onDisk("off", nullptr)).text;
    // The row is shown only for a job that is off, so its absence here keeps the warning
    // meaningful.
    EXPECT_EQ(CtlRunner::reviewText(store().onDisk("on", nullptr)).text.find("  enabled "),
              std::string::npos);

    presence = true;
    ASSERT_EQ(run({"approve", "off", "--sha256", sha("off")}), 0) << captured->err;
    // The warning goes to standard error with the review, before the approval, and the hint to
    // standard output with the result.
    EXPECT_NE(captured->err.find(staysOff), std::string::npos) << captured->err;
    EXPECT_NE(captured->out.find("\n  enabled  no: off is off: turn it on with marnowctl enable off\n"),
              std::string::npos)
        << captured->out;

    // The new argument changes the hash. With the same bytes the command would report the job as
    // already approved instead of approving it again.
    putJob("off",
           JobDefinition::decode(
               R"({"label":"off","argv":["/bin/echo","again"],"enabled":false,"triggers":{"interval":600}})")
               .encoded());
    ASSERT_EQ(run({"approve", "off", "--sha256", sha("off")}, true), 0) << captured->err;
    const JSONValue result = outJSON();
    // A missing member is replaced by a default value, so the comparison fails rather than a null
    // pointer being dereferenced.
    EXPECT_EQ(result.find("enabled") != nullptr ? *result.find("enabled") : JSONValue(), JSONValue(false));
    EXPECT_EQ(result.find("hint") != nullptr ? *result.find("hint") : JSONValue(),
              JSONValue("off is off: turn it on with marnowctl enable off"));

    // A job that is on says nothing of it.
    ASSERT_EQ(run({"approve", "on", "--sha256", sha("on")}, true), 0) << captured->err;
    EXPECT_EQ(outJSON().find("hint"), nullptr);
}

TEST_F(ApproveTest, ApproveAllPinsTheSetByItsDigest) {
    presence = true;
    // an empty set with the digest of nothing
    ASSERT_EQ(run({"approve", "--all", "--expect", LedgerHash::sha256Hex("")}, true), 0);
    EXPECT_EQ(outJSON().find("count")->asInt(), 0);

    putJob("a", jobBytes("a"));
    // Running /bin/sh with -c is what the prompt below counts as one inline script.
    putJob("b", jobBytes("b", "/bin/sh", "-c"));
    const std::string digest =
        CtlRunner::setDigest({store().onDisk("a", nullptr), store().onDisk("b", nullptr)});

    EXPECT_EQ(run({"approve", "--all"}), CtlExit::usage);
    // The refusal names the current digest, so the caller can compare it with the one expected,
    // and nobody is asked.
    EXPECT_EQ(run({"approve", "--all", "--expect", LedgerHash::sha256Hex("")}), CtlExit::conflict);
    EXPECT_NE(captured->err.find("(digest " + digest + ", you expected "), std::string::npos);
    EXPECT_TRUE(reasons.empty());

    presence = false;
    EXPECT_EQ(run({"approve", "--all", "--expect", digest}), CtlExit::unapproved);
    EXPECT_FALSE(approved("a"));

    presence = true;
    ASSERT_EQ(run({"approve", "--all", "--expect", digest}), 0) << captured->err;
    EXPECT_TRUE(approved("a"));
    EXPECT_TRUE(approved("b"));
    // The prompt carries the number of files, the first 12 characters of the digest and the count
    // of inline scripts, so one line stands for the whole set.
    EXPECT_EQ(reasons.back(), "Marnow: approve ALL 2 job files digest " + digest.substr(0, 12) + " \u00b7 " +
                                  "inline-scripts 1 \u00b7 END");
    EXPECT_EQ(captured->err.rfind("Approving ALL 2 job file(s):\n", 0), 0u);
    // the daemon row lines up with the approved files' rows
    EXPECT_NE(
        captured->out.find("approved 2 job file(s)\n  a       " + sha("a").substr(0, 12) + "\n  b       " +
                           sha("b").substr(0, 12) + "\n  daemon  the daemon is not running"),
        std::string::npos)
        << captured->out;

    // on a terminal without --expect: two questions when something was cut
    putJob("c", jobBytes("c", "/bin/echo", std::string(1200, 'x')));
    interactive = true;
    // The "y" passes one question and the "n" stops at the other, so a single yes does not approve
    // text that was cut.
    answers = {"y", "n"};
    EXPECT_EQ(run({"approve", "--all"}), CtlExit::declined);
    EXPECT_NE(captured->err.find("Part of what you are approving was cut for display: argv[1] (200 chars)."),
              std::string::npos);
    // Requires the message to be the very end of the output. Only c is still held, a and b having
    // been approved above, hence the 1.
    EXPECT_EQ(
        captured->err.find("marnowctl: nothing approved (1 job file(s) stay held)"),
        captured->err.size() - std::string("marnowctl: nothing approved (1 job file(s) stay held)\n").size());
}

TEST_F(ApproveTest, AnUnusableLedgerStopsApprovalsButNotTheList) {
    putJob("a", jobBytes("a"));
    test::writeFile(support + "/ledger.json", "not a ledger");
    presence = true;
    EXPECT_EQ(run({"approve", "a", "--sha256", sha("a")}), CtlExit::cannotWrite);
    EXPECT_EQ(captured->err.rfind(
                  "marnowctl: the hash ledger is unusable (not a JSON object); nothing was approved. "
                  "Rebuild it with 'marnowctl ledger rebuild --yes' after checking the job files",
                  0),
              0u);
    // The ledger is judged before the owner is asked, so no password is typed for an approval that
    // could not be recorded.
    EXPECT_TRUE(reasons.empty());
    // With a usable ledger and files waiting, the same arguments ended in a conflict in the test
    // above; here the ledger's state is reported first.
    EXPECT_EQ(run({"approve", "--all", "--expect", LedgerHash::sha256Hex("")}), CtlExit::cannotWrite);

    ASSERT_EQ(run({"approve", "--list"}), 0);
    EXPECT_EQ(captured->out.rfind("ledger: corrupt: not a JSON object\n", 0), 0u);
    EXPECT_NE(captured->out.find(
                  "To rebuild a ledger that cannot be trusted: marnowctl ledger rebuild --yes --expect "),
              std::string::npos);
}

TEST_F(ApproveTest, AValidTokenApprovesOnePinnedFileWithoutTheOwner) {
    const test::TestEd25519Key key;
    putJob("dotted", jobBytes("dotted", "/opt/x/../run.sh"));  // a token does not need the prompt
    const std::string hash = sha("dotted");
    const std::string tokenDir = dir.path() + "/tokens";
    ASSERT_EQ(::mkdir(tokenDir.c_str(), 0700), 0);
    // The two times are 1,699,999,990 and 1,700,000,600. The signature is left empty here, since
    // it is made from the other fields.
    ApprovalToken token{"dotted", hash, 1'700'000'000 - 10, 1'700'000'000 + 600, "nonce-1", "run", "tier",
                        {},       {}};
    // The signature covers the token's canonical form, so changing a field afterwards, as with the
    // nonce below, means signing again.
    token.signature = key.sign(ApprovalTokens::canonical(token));
    // The path depends on the folder, the label and the hash but not on the nonce, so the second
    // token replaces this file.
    test::writeFile(ApprovalTokenStore::tokenPath(tokenDir, "dotted", hash),
                    ApprovalTokens::fileBytes(token));

    bool spendAnswer = false;
    // The lambdas hold references to the locals above, so setting spendAnswer later changes what
    // the next run gets without installing the hook again.
    adjust = [&](CtlEnvironment& env) {
        env.approvalPublicKey = key.publicKey();
        env.approvalTokenDir = tokenDir;
        env.spendViaHelper = [&](const std::string&, const std::string&) { return spendAnswer; };
    };
    presence = false;
    // the approver refusing to spend: the nonce stays spent, the owner is asked
    EXPECT_EQ(run({"approve", "dotted", "--sha256", hash}), CtlExit::unapproved);
    // With the token unusable the command falls back to the owner, where the ".." in the path is
    // refused. The message therefore speaks of the path and not of the token.
    EXPECT_NE(captured->err.find("marnowctl: dotted: its program path"), std::string::npos) << captured->err;
    EXPECT_FALSE(approved("dotted"));

    // The first nonce was used up although the spend was refused, so a retry needs a new one.
    token.nonce = "nonce-2";
    token.signature = key.sign(ApprovalTokens::canonical(token));
    test::writeFile(ApprovalTokenStore::tokenPath(tokenDir, "dotted", hash),
                    ApprovalTokens::fileBytes(token));
    spendAnswer = true;
    ASSERT_EQ(run({"approve", "dotted", "--sha256", hash}), 0) << captured->err;
    EXPECT_TRUE(approved("dotted"));
    // Presence is still false and no prompt was recorded, so the approval rests on the token
    // alone.
    EXPECT_TRUE(reasons.empty());

    // a token works once
    test::writeFile(jobPath("dotted"), jobBytes("dotted", "/opt/x/../run.sh", "again"));
    // The changed argument gives another hash, which the token signed for the earlier bytes does
    // not cover, and the owner's way refuses the path as before.
    EXPECT_EQ(run({"approve", "dotted", "--sha256", sha("dotted")}), CtlExit::unapproved);
}

}  // namespace
}  // namespace marnow
