/*
 * Checks how a HashLedger decides whether a job text is approved: the text is hashed and compared
 * with what is stored under its label. Entries sit either in the verified maps, jobs and trashed,
 * or in unverifiedJobs and unverifiedTrashed, and only the verified side grants approval or proof.
 * The tests move entries across with the record calls and adoptNeverSigned, then send a whole
 * ledger through JSON and back. Each test builds its own ledger, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "core/ledger/HashLedger.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace marnow {
namespace {

// Both texts carry the same label and differ only in argv, so a check that went by label alone
// would confuse them.
const std::string kJob = R"({"label":"com.example.a"})";
const std::string kOtherJob = R"({"label":"com.example.a","argv":["/bin/true"]})";

TEST(HashLedgerModel, ApprovesOnlyVerifiedEntriesWithTheExactHash) {
    HashLedger ledger;
    ledger.record("com.example.a", kJob);
    EXPECT_TRUE(ledger.approves("com.example.a", kJob));
    EXPECT_FALSE(ledger.approves("com.example.a", kOtherJob));
    EXPECT_FALSE(ledger.approves("com.example.b", kJob));

    // An unverified entry with the very same hash approves nothing.
    ledger.unverifiedJobs["com.example.b"] = Unverified{LedgerHash::sha256Hex(kJob), "00"};
    EXPECT_FALSE(ledger.approves("com.example.b", kJob));

    // Hashes compare exactly: upper case never matches, and a text that is
    // no hash is stored as given and matches nothing.
    std::string upper = LedgerHash::sha256Hex(kJob);
    for (auto& c : upper) {
        // toupper is undefined for negative char values other than EOF, hence the cast to unsigned
        // char first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    ledger.recordSha256("com.example.c", upper);
    EXPECT_FALSE(ledger.approves("com.example.c", kJob));
    ledger.recordSha256("com.example.d", "not a hash");
    EXPECT_EQ(ledger.jobs.at("com.example.d"), "not a hash");
    EXPECT_FALSE(ledger.approves("com.example.d", ""));
}

TEST(HashLedgerModel, RecordingMovesAnUnverifiedEntryIntoJobs) {
    for (const bool byHash : {false, true}) {
        HashLedger ledger;
        // The stale entry holds the hash of kOtherJob. Approval of kJob at the end therefore shows
        // that recording stores the new hash and drops the old entry, and does not carry the old
        // hash over.
        ledger.unverifiedJobs["com.example.a"] = Unverified{LedgerHash::sha256Hex(kOtherJob), std::nullopt};
        if (byHash) {
            ledger.recordSha256("com.example.a", LedgerHash::sha256Hex(kJob));
        } else {
            ledger.record("com.example.a", kJob);
        }
        EXPECT_TRUE(ledger.unverifiedJobs.empty());
        EXPECT_TRUE(ledger.approves("com.example.a", kJob));
    }
}

TEST(HashLedgerModel, MarkersAreNeverStoredEmpty) {
    HashLedger ledger;
    ledger.setMarkers("a", Markers{true, false});
    EXPECT_TRUE(ledger.forcedEnable("a"));
    // setMarkers replaces the whole pair and does not merge: a merge of {true, false} and {false,
    // true} would leave forcedEnable set.
    ledger.setMarkers("a", Markers{false, true});
    EXPECT_FALSE(ledger.forcedEnable("a"));
    EXPECT_EQ(ledger.markers.at("a"), (Markers{false, true}));
    ledger.setMarkers("a", Markers{});
    EXPECT_TRUE(ledger.markers.empty());
    EXPECT_FALSE(ledger.forcedEnable("a"));
    ledger.setMarkers("never", Markers{});  // removing what is not there is no error
    EXPECT_TRUE(ledger.markers.empty());
}

TEST(HashLedgerModel, RemoveForgetsTheLabelButKeepsItsTrashProofs) {
    HashLedger ledger;
    ledger.record("a", kJob);
    ledger.unverifiedJobs["b"] = Unverified{LedgerHash::sha256Hex(kJob), std::nullopt};
    ledger.setMarkers("a", Markers{false, true});
    // The file name begins with the label "a", but proofs are keyed by the full name, so removing
    // the label must not reach them.
    ledger.recordTrashed("a.1700000000.json", kJob);
    ledger.remove("a");
    ledger.remove("b");
    EXPECT_TRUE(ledger.jobs.empty());
    EXPECT_TRUE(ledger.unverifiedJobs.empty());
    EXPECT_TRUE(ledger.markers.empty());
    EXPECT_TRUE(ledger.trashedProof("a.1700000000.json", kJob));
}

TEST(HashLedgerModel, TrashProofsFollowTheSameRulesAsEntries) {
    HashLedger ledger;
    ledger.unverifiedTrashed["a.1.json"] = Unverified{LedgerHash::sha256Hex(kJob), "ab"};
    EXPECT_FALSE(ledger.trashedProof("a.1.json", kJob));
    ledger.recordTrashed("a.1.json", kJob);
    EXPECT_TRUE(ledger.unverifiedTrashed.empty());
    EXPECT_TRUE(ledger.trashedProof("a.1.json", kJob));
    EXPECT_FALSE(ledger.trashedProof("a.1.json", kOtherJob));
    // This name exists only on the unverified side and a.1.json only on the verified one, so the
    // two forgetTrashed calls show that both maps are cleared.
    ledger.unverifiedTrashed["a.2.json"] = Unverified{LedgerHash::sha256Hex(kJob), std::nullopt};
    ledger.forgetTrashed("a.1.json");
    ledger.forgetTrashed("a.2.json");
    EXPECT_TRUE(ledger.trashed.empty());
    EXPECT_TRUE(ledger.unverifiedTrashed.empty());
}

TEST(HashLedgerModel, EqualityComparesTheFiveMapsOnly) {
    HashLedger a({{"x", LedgerHash::sha256Hex(kJob)}}, {{"x", Markers{true, false}}}, {});
    HashLedger b = a;
    // These three fields stay out of the comparison, so two equal ledgers may still differ in
    // generation, seal state or dropped grants.
    b.generation = 99;
    b.sealState = SealState::failed;
    b.droppedGrants = {"x"};
    EXPECT_EQ(a, b);

    // Works on a fresh copy each time, so one mutation cannot hide another. The five calls below
    // touch one map each; the markers call changes the value of an existing key, the others add a
    // key.
    auto changed = [&](auto mutate) {
        HashLedger c = a;
        mutate(c);
        return !(c == a);
    };
    EXPECT_TRUE(changed([](HashLedger& c) { c.record("y", ""); }));
    EXPECT_TRUE(changed([](HashLedger& c) { c.setMarkers("x", Markers{false, true}); }));
    EXPECT_TRUE(changed([](HashLedger& c) { c.recordTrashed("t.json", ""); }));
    EXPECT_TRUE(changed([](HashLedger& c) { c.unverifiedJobs["z"] = Unverified{"h", std::nullopt}; }));
    EXPECT_TRUE(changed([](HashLedger& c) { c.unverifiedTrashed["z"] = Unverified{"h", "00"}; }));
}

TEST(HashLedgerModel, ListsUnverifiedAndNeverSignedLabelsInOrder) {
    HashLedger ledger;
    // Inserted as c, a, b so that the sorted answers cannot come from insertion order. "a" carries
    // a signature text, which makes it unverified but not never signed.
    ledger.unverifiedJobs["c"] = Unverified{"h3", std::nullopt};
    ledger.unverifiedJobs["a"] = Unverified{"h1", "00ff"};
    ledger.unverifiedJobs["b"] = Unverified{"h2", std::nullopt};
    EXPECT_EQ(ledger.unverifiedLabels(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ledger.neverSignedLabels(), (std::vector<std::string>{"b", "c"}));
}

TEST(HashLedgerModel, AdoptsNeverSignedEntriesOnlyAgainstTheWholeExpectedSet) {
    auto fresh = [] {
        HashLedger ledger;
        ledger.unverifiedJobs["a"] = Unverified{"ha", std::nullopt};
        ledger.unverifiedJobs["b"] = Unverified{"hb", std::nullopt};
        ledger.unverifiedJobs["s"] = Unverified{"hs", "00"};  // signed but bad: never adopted
        return ledger;
    };
    using Set = std::set<std::string, std::less<>>;
    struct Case {
        const char* name;
        HashLedger::HashMap expected;
        // No value adopts every never-signed entry and a set limits the adoption to its labels. An
        // empty set is a valid request: the answer is true and nothing moves.
        std::optional<Set> adopting;
        bool answer;
        std::vector<std::string> adopted;
    };
    const Case cases[] = {
        {"all", {{"a", "ha"}, {"b", "hb"}}, std::nullopt, true, {"a", "b"}},
        {"some", {{"a", "ha"}, {"b", "hb"}}, Set{"b"}, true, {"b"}},
        {"none asked", {{"a", "ha"}, {"b", "hb"}}, Set{}, true, {}},
        {"expected lacks one", {{"a", "ha"}}, std::nullopt, false, {}},
        {"expected has one more", {{"a", "ha"}, {"b", "hb"}, {"c", "hc"}}, std::nullopt, false, {}},
        {"expected hash differs", {{"a", "ha"}, {"b", "other"}}, std::nullopt, false, {}},
    };
    for (const auto& c : cases) {
        HashLedger ledger = fresh();
        EXPECT_EQ(ledger.adoptNeverSigned(c.expected, c.adopting), c.answer) << c.name;
        std::vector<std::string> adopted;
        for (const auto& [label, hash] : ledger.jobs) {
            adopted.push_back(label);
            EXPECT_EQ(hash, "h" + label) << c.name;
            EXPECT_FALSE(ledger.unverifiedJobs.contains(label)) << c.name;
        }
        EXPECT_EQ(adopted, c.adopted) << c.name;
        EXPECT_TRUE(ledger.unverifiedJobs.contains("s")) << c.name;
        // Adoption moves entries and neither loses nor doubles them: "some" leaves 1 in jobs and 2
        // unverified, a refusal 0 and 3.
        EXPECT_EQ(ledger.unverifiedJobs.size() + ledger.jobs.size(), 3u) << c.name;
    }
}

TEST(HashLedgerModel, PlainJSONCodingKeepsAllEightFields) {
    HashLedger ledger({{"a", "ha"}}, {{"a", Markers{true, true}}}, {{"a.1.json", "ht"}});
    ledger.generation = 12;
    ledger.sealState = SealState::legacyUnsealed;
    ledger.unverifiedJobs["b"] = Unverified{"hb", std::nullopt};
    ledger.unverifiedTrashed["b.2.json"] = Unverified{"hu", "00"};
    ledger.droppedGrants = {"c", "d"};

    const JSONValue coded = ledger.toJSON();
    // A missing signature leaves the key out; it is not written as null.
    EXPECT_EQ(coded.find("unverifiedJobs")->find("b")->find("sig"), nullptr);
    const HashLedger back = HashLedger::fromJSON(coded);
    // Equality sees five of the eight fields, so the other three need their own checks.
    EXPECT_EQ(back, ledger);
    EXPECT_EQ(back.generation, 12);
    EXPECT_EQ(back.sealState, SealState::legacyUnsealed);
    EXPECT_EQ(back.droppedGrants, ledger.droppedGrants);

    // Every field is required.
    for (const auto& [key, value] : coded.asObject()) {
        // The key is erased from a copy, because erasing from coded would invalidate the loop
        // running over it.
        JSONValue missing = coded;
        missing.asObject().erase(key);
        EXPECT_THROW(HashLedger::fromJSON(missing), std::invalid_argument) << key;
    }
}

TEST(HashLedgerModel, MarkersCodingNeedsBothFlags) {
    EXPECT_EQ(Markers::fromJSON(JSONValue::object({{"forcedEnable", true}, {"stoppedByOwner", false}})),
              (Markers{true, false}));
    EXPECT_THROW(Markers::fromJSON(JSONValue::object({{"forcedEnable", true}})), std::invalid_argument);
    // The number 1 is not taken as true.
    EXPECT_THROW(Markers::fromJSON(JSONValue::object({{"forcedEnable", 1}, {"stoppedByOwner", false}})),
                 std::invalid_argument);
    EXPECT_EQ(Markers::fromJSON((Markers{false, true}).toJSON()), (Markers{false, true}));
}

}  // namespace
}  // namespace marnow
