/*
 * Drives the ledger and health verbs of the command-line tool through a fixture, checking exit
 * codes, printed text, the prompts put to the owner and the files left on disk. A test puts job
 * files and sometimes a hand-built ledger under the support directory, sets switches such as
 * presence, interactive, answers and adjust, then calls run. The run leaves its streams in
 * captured and its owner prompts in reasons. The switches keep their values from one run to the
 * next within a test, so the order of the steps matters.
 */
#include <unistd.h>

#include "MarnowPlatform/keychain/LedgerKeyPin.hpp"
#include "cli/CtlExit.hpp"
#include "cli/CtlRunner.hpp"
#include "core/keychain/LedgerKeyPinState.hpp"
#include "tests/cli/CtlVerbFixture.hpp"

namespace marnow {
namespace {

using LedgerVerbsTest = test::CtlVerbTest;

// A ledger written before signing existed: entries without signatures, no seal.
std::string unsignedLedger(const std::map<std::string, std::string>& jobs) {
    JSONValue::Object entries;
    for (const auto& [label, hash] : jobs) {
        entries.emplace(label, JSONValue(hash));
    }
    JSONValue body = JSONValue::object(
        {{"schema", 1}, {"jobs", JSONValue(std::move(entries))}, {"markers", JSONValue::object()}});
    // The digest is taken before the sha256 member is added, so it covers schema, jobs and markers
    // but not itself. Adding any member after this line would leave the digest stale.
    body.asObject().emplace("sha256", LedgerHash::sha256Hex(json::canonical(body)));
    return json::canonical(body) + "\n";
}

TEST_F(LedgerVerbsTest, RebuildApprovesEveryValidFileAfterTheOwner) {
    putApproved("a");
    // Gives the old ledger a marker to lose: the rebuild below has to end with no markers and a
    // warning that says so.
    ledgerFile().update([](HashLedger& l) { l.setMarkers("a", Markers{true, false}); });
    putJob("b",
           JobDefinition::decode(R"({"label":"b","argv":["/bin/b"],"triggers":{"manual":true}})").encoded());
    // The path with ".." decodes as a job, but the approval prompt refuses it. It is the one file
    // of the three that has to stay held.
    putJob("dotted",
           JobDefinition::decode(R"({"label":"dotted","argv":["/opt/../run"],"triggers":{"manual":true}})")
               .encoded());
    const std::string ledgerBefore = test::readFile(support + "/ledger.json");
    // Covers only the two approvable files, a then b. The held file is left out, so this is the
    // value --expect has to carry.
    const std::string digest =
        CtlRunner::setDigest({store().onDisk("a", nullptr), store().onDisk("b", nullptr)});

    // The owner is present for the next three runs, so their refusals come from the arguments
    // alone.
    presence = true;
    EXPECT_EQ(run({"ledger", "rebuild", "--yes"}), CtlExit::usage);  // no terminal: --yes and --expect
    EXPECT_EQ(run({"ledger", "rebuild", "--expect", digest}), CtlExit::usage);
    // Both flags are given here, but the digest is not that of the two files, so the answer is
    // conflict rather than usage.
    EXPECT_EQ(run({"ledger", "rebuild", "--yes", "--expect", LedgerHash::sha256Hex("")}), CtlExit::conflict);
    presence = false;
    EXPECT_EQ(run({"ledger", "rebuild", "--yes", "--expect", digest}), CtlExit::unapproved);
    // Compares the whole file, so none of the four refused runs may have rewritten the ledger,
    // even with equal content in another layout.
    EXPECT_EQ(test::readFile(support + "/ledger.json"), ledgerBefore);

    presence = true;
    ASSERT_EQ(run({"ledger", "rebuild", "--yes", "--expect", digest}, true), 0) << captured->out;
    // The prompt shows just the first 12 characters of the digest, while --expect took all of it.
    EXPECT_EQ(reasons.back(),
              "Marnow: rebuild the ledger approving 2 files digest " + digest.substr(0, 12) + " \u00b7 END");
    // rfind with position 0 can match only at the start of the text, so a result of 0 means
    // "starts with".
    EXPECT_EQ(captured->err.rfind("Rebuilding the ledger and approving 2 job file(s):\n", 0), 0u);
    const HashLedger after = ledgerNow();
    EXPECT_TRUE(approved("a"));
    EXPECT_TRUE(approved("b"));
    EXPECT_TRUE(after.markers.empty());
    const JSONValue report = outJSON();
    // Three job files exist but the count is 2: the held one shows up in the warnings instead.
    EXPECT_EQ(report.find("count")->asInt(), 2);
    const auto& warnings = report.find("warnings")->asArray();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].asString().find("force markers were cleared"), std::string::npos);
    EXPECT_EQ(
        warnings[1].asString().rfind("not approved, still held: dotted (its approval prompt refuses it: ", 0),
        0u);
}

TEST_F(LedgerVerbsTest, RebuildWithNothingApprovableLeavesTheLedgerAlone) {
    // symlink() does not create a parent directory, so a job file is put there first and deleted
    // again, leaving the broken link as the sole entry.
    putJob("placeholder", "");
    ASSERT_EQ(::symlink("/etc/hostname", jobPath("broken").c_str()), 0);  // unreadable: never followed
    ::unlink(jobPath("placeholder").c_str());
    presence = true;
    EXPECT_EQ(run({"ledger", "rebuild", "--yes", "--expect", LedgerHash::sha256Hex("")}),
              CtlExit::unapproved);
    EXPECT_NE(
        captured->err.find("nothing to rebuild: every job file is held and none can be approved (broken: "),
        std::string::npos);
    EXPECT_FALSE(test::exists(support + "/ledger.json"));
    // The owner must not be prompted when there is nothing to approve, even though presence would
    // have been granted.
    EXPECT_TRUE(reasons.empty());
}

TEST_F(LedgerVerbsTest, RebuildOnATerminalAsksAndAsksAgainOnlyForCutText) {
    putJob("a",
           JobDefinition::decode(R"({"label":"a","argv":["/bin/a"],"triggers":{"manual":true}})").encoded());
    interactive = true;
    presence = true;
    answers = {"y"};
    ASSERT_EQ(run({"ledger", "rebuild"}), 0) << captured->err;
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(approved("a"));

    // The 1100-character argument is too long to be shown whole, so a second question follows the
    // first. Saying y and then no must decline the rebuild.
    putJob("long", JobDefinition::decode(R"({"label":"long","argv":["/bin/a",")" + std::string(1100, 'x') +
                                         R"("],"triggers":{"manual":true}})")
                       .encoded());
    // The counter adds up over runs, so it is cleared to count this run's questions alone.
    questions = 0;
    answers = {"y", "no"};
    EXPECT_EQ(run({"ledger", "rebuild"}), CtlExit::declined);
    EXPECT_EQ(questions, 2);
    EXPECT_FALSE(approved("long"));
}

TEST_F(LedgerVerbsTest, ResignSignsTheUnsignedEntriesThatStillMatch) {
    putJob("a",
           JobDefinition::decode(R"({"label":"a","argv":["/bin/a"],"triggers":{"manual":true}})").encoded());
    putJob("b",
           JobDefinition::decode(R"({"label":"b","argv":["/bin/b"],"triggers":{"manual":true}})").encoded());
    // The entry for a holds the hash of the file on disk; the entry for b holds the hash of other
    // bytes. One can be signed and the other has to be left unapproved.
    test::writeFile(support + "/ledger.json",
                    unsignedLedger({{"a", sha("a")}, {"b", LedgerHash::sha256Hex("older bytes of b")}}));
    int provisioned = 0;
    adjust = [&](CtlEnvironment& env) {
        env.provisionLedgerKey = [&] {
            ++provisioned;
            return true;
        };
        // Reports no key yet, since an existing key makes resign stop with a conflict.
        env.ledgerKeyExists = [] { return false; };
    };

    presence = false;
    EXPECT_EQ(run({"ledger", "resign"}), CtlExit::unapproved);
    EXPECT_FALSE(approved("a"));
    // The key may be created only after the owner has approved, so a refused run leaves the count
    // at 0.
    EXPECT_EQ(provisioned, 0);

    presence = true;
    ASSERT_EQ(run({"ledger", "resign"}, true), 0) << captured->out;
    // With a single entry to sign, the prompt is that job's own approval line.
    EXPECT_EQ(reasons.back(), CtlRunner::approvalPromptLine(store().onDisk("a", nullptr)).text);
    EXPECT_EQ(provisioned, 1);
    EXPECT_TRUE(approved("a"));
    EXPECT_FALSE(approved("b"));
    EXPECT_EQ(
        outJSON().find("warnings")->asArray(),
        JSONValue::Array{JSONValue("entries with no job file of that hash on disk were left unapproved: b")});
    EXPECT_EQ(test::readFile(support + "/ledger-migrated"), "migrated\n");

    // one time only
    EXPECT_EQ(run({"ledger", "resign"}), CtlExit::conflict);
    // ledgerKeyExists still answers false here, so this refusal does not come from the key check.
    EXPECT_NE(captured->err.find("the ledger is already signed (or was migrated once)"), std::string::npos);
}

TEST_F(LedgerVerbsTest, ResignRefusals) {
    putJob("a",
           JobDefinition::decode(R"({"label":"a","argv":["/bin/a"],"triggers":{"manual":true}})").encoded());
    test::writeFile(support + "/ledger.json", unsignedLedger({{"a", sha("a")}}));
    presence = true;

    adjust = [](CtlEnvironment& env) { env.ledgerKeyExists = [] { return true; }; };
    EXPECT_EQ(run({"ledger", "resign"}), CtlExit::conflict);
    EXPECT_NE(captured->err.find("the runner ledger key already exists"), std::string::npos);

    // any pin at all, even one that could not be trusted, anchors signing
    const std::string pin = dir.path() + "/pin";
    test::writeFile(pin, std::string(64, 'a') + "\n", 0644);
    adjust = [&](CtlEnvironment& env) {
        env.ledgerKeyPin = std::make_shared<const LedgerKeyPin>(pin, ::getuid(), dir.path());
    };
    EXPECT_EQ(run({"ledger", "resign"}), CtlExit::conflict);
    EXPECT_NE(captured->err.find("a root-owned ledger key pin exists at " + pin), std::string::npos);

    // the ledger changes while the owner is asked: nothing is signed
    adjust = nullptr;
    // Runs while the owner is being asked. The entry for a stays the same and only c is added, so
    // a change beside the entry being signed is enough to stop it.
    onPresence = [this] {
        test::writeFile(support + "/ledger.json",
                        unsignedLedger({{"a", sha("a")}, {"c", LedgerHash::sha256Hex("c")}}));
    };
    EXPECT_EQ(run({"ledger", "resign"}), CtlExit::conflict);
    EXPECT_NE(captured->err.find("the ledger changed after you were shown it; nothing was signed"),
              std::string::npos);
    EXPECT_FALSE(approved("a"));
    EXPECT_FALSE(test::exists(support + "/ledger-migrated"));
}

TEST_F(LedgerVerbsTest, ResignWithNothingToSignCreatesTheKey) {
    bool provided = true;
    adjust = [&](CtlEnvironment& env) {
        // Reads provided by reference, so clearing it later makes the same callback fail.
        env.provisionLedgerKey = [&] { return provided; };
        env.ledgerKeyExists = [] { return false; };
    };
    presence = true;
    ASSERT_EQ(run({"ledger", "resign"}), 0);
    EXPECT_EQ(captured->out, "runner ledger key created; nothing to sign\n");
    // The owner is asked even when no entry needs signing, because a key is still created.
    EXPECT_EQ(reasons.back(), "Marnow: create the runner ledger key; there are no existing entries to sign");

    // Clears what the first run left, so the second one reaches key creation again.
    test::removeTree(support);
    provided = false;
    EXPECT_EQ(run({"ledger", "resign"}), CtlExit::cannotWrite);

    adjust = nullptr;  // no key operations: nothing to do
    ASSERT_EQ(run({"ledger", "resign"}), 0);
    EXPECT_EQ(captured->out, "nothing to sign: no unsigned entry matches a job file on disk\n");
}

// The daemon checks its key against the pin when it first reads the key; a
// pin written after that is named in health with what makes it count.
TEST_F(LedgerVerbsTest, HealthNamesAPinWrittenAfterTheDaemonReadItsKey) {
    ::mkdir(support.c_str(), 0700);
    std::string daemonSays = "absent";
    // The reply is built from daemonSays on every request, so the loop can change what the daemon
    // reports. The string is declared before the daemon and so outlives it.
    test::FakeDaemon daemon(support, [&](const IPCRequest& r) {
        return IPCResponse::success(
            r.id, json::parse(R"({"alerts":[],"ledgerKeyPin":")" + daemonSays + R"("})").value());
    });
    const std::string pin = dir.path() + "/pins/ledger-key.sha256";
    adjust = [&](CtlEnvironment& env) {
        env.ledgerKeyPin = std::make_shared<const LedgerKeyPin>(pin, ::getuid(), dir.path());
    };
    const std::string alert = "the ledger key pin " + pin +
                              " was written after marnowd read its key, and marnowd checks the key against "
                              "the pin only when it starts: restart marnowd to have it checked";
    // An alert is due only when a pin is on disk and the daemon still reports absent, meaning it
    // has not seen that pin.
    struct Case {
        const char* name;
        bool pinWritten;
        std::string daemonSays;
        bool alerted;
    };
    // The order matters: the pin written for the second case stays on disk for the third, so the
    // case without a pin has to run first.
    const Case cases[] = {
        {"no pin anywhere", false, "absent", false},
        {"a pin the daemon has not read", true, "absent", true},
        {"a pin the daemon read", true, "match", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pinWritten) {
            ::mkdir((dir.path() + "/pins").c_str(), 0755);
            test::writeFile(pin, std::string(64, 'a') + "\n", 0644);
        }
        daemonSays = c.daemonSays;
        ASSERT_EQ(run({"health"}, true), 0);
        const JSONValue answer = outJSON();
        const JSONValue* alerts = answer.find("alerts");
        ASSERT_NE(alerts, nullptr);
        // The daemon sends an empty alerts list, so the alert is added by the tool. Comparing the
        // whole array also rules out extra alerts.
        EXPECT_EQ(alerts->asArray(), c.alerted ? JSONValue::Array{JSONValue(alert)} : JSONValue::Array{});
    }
}

TEST_F(LedgerVerbsTest, KeyFingerprintPrintsOnlyATrustedKey) {
    const std::string fingerprint = LedgerHash::sha256Hex("key");
    LedgerKeyPinState state = LedgerKeyPinState::match;
    bool hasKey = true;
    adjust = [&](CtlEnvironment& env) {
        env.ledgerKeyFingerprint = [&]() -> std::shared_ptr<const LedgerKeyFingerprint> {
            return hasKey ? std::make_shared<const LedgerKeyFingerprint>(fingerprint, state) : nullptr;
        };
    };
    // A missing or unchecked pin does not hold the fingerprint back; of the states tried here,
    // only a mismatch does.
    for (const auto s :
         {LedgerKeyPinState::match, LedgerKeyPinState::absent, LedgerKeyPinState::notChecked}) {
        state = s;
        ASSERT_EQ(run({"ledger", "key-fingerprint"}, true), 0);
        EXPECT_EQ(captured->out, fingerprint + "\n");
    }
    state = LedgerKeyPinState::mismatch;
    EXPECT_EQ(run({"ledger", "key-fingerprint"}), CtlExit::conflict);
    // Standard output stays empty on refusal, so a script capturing it cannot pick up the
    // fingerprint of a refused key.
    EXPECT_EQ(captured->out, "");
    EXPECT_NE(captured->err.find("ledger key pin mismatch: the key present is refused"), std::string::npos);
    hasKey = false;
    EXPECT_EQ(run({"ledger", "key-fingerprint"}), CtlExit::unreadable);
    // An environment without the callback gives the same exit code as a callback that returns
    // null.
    adjust = nullptr;
    EXPECT_EQ(run({"ledger", "key-fingerprint"}), CtlExit::unreadable);
}

TEST_F(LedgerVerbsTest, RekeyNeedsTheOwnerAndPrintsTheNewFingerprint) {
    // No rekey callback is set yet, so the verb is unsupported. In JSON mode the error goes to
    // standard output.
    EXPECT_EQ(run({"ledger", "rekey"}, true), CtlExit::failure);
    EXPECT_NE(captured->out.find("\"code\":\"unsupported\""), std::string::npos);

    std::vector<std::string> keys;
    LedgerRekeyResult answer{LedgerRekeyResult::Replaced{}};
    adjust = [&](CtlEnvironment& env) {
        env.rekeyLedgerKey = [&](const std::string& key) {
            keys.push_back(key);
            return answer;
        };
    };
    presence = false;
    EXPECT_EQ(run({"ledger", "rekey"}), CtlExit::unapproved);
    // The key store must not be touched before the owner has approved.
    EXPECT_TRUE(keys.empty());

    presence = true;
    ASSERT_EQ(run({"ledger", "rekey"}), 0);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].size(), 32u);
    // The fingerprint is the SHA-256 of the 32 raw key bytes. The same value appears whole on
    // standard output and in the next-step hint, and cut to 12 characters in the prompt.
    const std::string fingerprint = LedgerHash::sha256Hex(keys[0]);
    EXPECT_EQ(captured->out, fingerprint + "\n");
    EXPECT_NE(
        reasons.back().find("new ledger key " + fingerprint.substr(0, 12) + " replaces the current one"),
        std::string::npos);
    EXPECT_NE(captured->err.find("next: scripts/install-local.sh --replace-pin " + fingerprint +
                                 ", then 'marnowctl ledger rebuild'\n"),
              std::string::npos);

    answer = {LedgerRekeyResult::NotOurs{}};
    EXPECT_EQ(run({"ledger", "rekey"}), CtlExit::conflict);
    answer = {LedgerRekeyResult::Failed{"keychain(-25308)"}};
    EXPECT_EQ(run({"ledger", "rekey"}), CtlExit::cannotWrite);
    EXPECT_NE(captured->err.find("could not be replaced (keychain(-25308))"), std::string::npos);
    EXPECT_EQ(captured->out, "");
    // keys[1] comes from the NotOurs run and keys[2] from the Failed run, so a key that was not
    // installed is not offered again.
    EXPECT_NE(keys[1], keys[2]);  // a fresh key every time
}

}  // namespace
}  // namespace marnow
