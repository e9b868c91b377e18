/*
 * Checks the signed file form of the hash ledger: what is written, what is read back with the
 * right key, another key or none, and which files are refused. A file has three layers. Each job
 * and trash entry has its own signature, a seal signs the hash of the content, and an unkeyed
 * checksum covers all of it, seal included. Reading keeps these apart: a wrong checksum or shape
 * makes the file corrupt, while a failing seal or signature still gives a ledger, with its entries
 * marked unverified and its forced enables dropped. Most tests edit an encoded sample and rebuild
 * the outer layers to reach one chosen check.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/crypto/Hex.hpp"
#include "core/crypto/SHA256.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/HashLedger.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace marnow {
namespace {

// A keyed signer for the model tests: the tag is SHA-256(key || message).
// (The real HMAC signer lives in the platform library and has its own tests.)
class KeyedTestSigner final : public LedgerSigner {
  public:
    explicit KeyedTestSigner(std::string key) : key_(std::move(key)) {}
    // Returns the 32 raw bytes of the digest, not text. The ledger writes them as hexadecimal,
    // hence the 64 characters expected of a seal further down.
    std::optional<std::string> sign(std::string_view message) const override {
        const auto digest = SHA256::digest(key_ + std::string(message));
        return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    // Computes the tag again and compares. The result of sign can be dereferenced because this
    // signer does not return std::nullopt.
    bool verify(std::string_view signature, std::string_view message) const override {
        return signature == *sign(message);
    }

  private:
    std::string key_;
};

// Gives no signature for any message, to show that encoding then yields nothing instead of an
// unsigned file.
class RefusingSigner final : public LedgerSigner {
  public:
    std::optional<std::string> sign(std::string_view) const override { return std::nullopt; }
    bool verify(std::string_view, std::string_view) const override { return false; }
};

// Entries and seals made with one of these keys do not verify with the other.
const KeyedTestSigner kKey("ledger key one");
const KeyedTestSigner kOtherKey("ledger key two");

std::string hashOf(std::string_view text) {
    return LedgerHash::sha256Hex(text);
}

// Covers the marker combinations: "a" is only force-enabled, "b" only stopped by its owner, and
// "c" is both while having no job hash. The tests on dropped grants depend on exactly this mix.
HashLedger sampleLedger() {
    HashLedger ledger({{"com.example.b", hashOf("b")}, {"com.example.a", hashOf("a")}},
                      {{"com.example.a", Markers{true, false}},
                       {"com.example.b", Markers{false, true}},
                       {"com.example.c", Markers{true, true}}},
                      {{"com.example.old.1700000000.json", hashOf("old")}});
    ledger.generation = 1700000123;
    return ledger;
}

// A failure is recorded without ending the test, and the empty text returned then fails in
// whatever reads it next.
std::string encode(const HashLedger& ledger, const LedgerSigner& signer = kKey) {
    const auto bytes = ledger.encoded(signer);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
}

// For text that is known to be a JSON object, such as the output of encode, since the parse result
// is taken without a check.
JSONValue::Object objectOf(const std::string& bytes) {
    return json::parse(bytes).value().asObject();
}

// The file text of `object` after an edit: checksum recomputed, and when
// `signer` is given the seal made anew as the writer would, so that only the
// edit itself is judged.
std::string fileText(JSONValue::Object object, const LedgerSigner* resealWith = nullptr) {
    // The order follows what covers what. The seal is computed without itself and without the
    // checksum, and the checksum is computed with the seal in place. Adding the checksum first
    // would give a file whose seal or checksum cannot match.
    object.erase("sha256");
    // Without a signer the object's seal stays as it is, so an edit leaves an outdated seal under
    // a correct checksum.
    if (resealWith != nullptr) {
        object.erase("seal");
        const auto seal = resealWith->sign(
            HashLedger::signedMessage("seal", "ledger", hashOf(json::canonical(JSONValue(object)))));
        object.emplace("seal", hex::encode(*seal));
    }
    object.emplace("sha256", hashOf(json::canonical(JSONValue(object))));
    return json::canonical(JSONValue(std::move(object))) + "\n";
}

// Failure returns an empty ledger after recording the reason, so the caller's checks go on without
// touching a missing value. A null verifier means reading without a key.
HashLedger decodedOk(std::string_view bytes, const LedgerSigner* verifier = &kKey) {
    const auto result = HashLedger::decode(bytes, verifier);
    EXPECT_TRUE(result.isOk()) << (result.ifCorrupt() ? *result.ifCorrupt() : "missing");
    return result.isOk() ? *result.ifOk() : HashLedger();
}

TEST(LedgerSignedForm, SignedMessagesHaveTheirExactBytes) {
    const std::string h = hashOf("x");
    // Each message names its purpose, so a job signature cannot serve as a seal or a trash proof.
    // The byte count before the name, 13 for "com.example.a", fixes where the name ends.
    EXPECT_EQ(HashLedger::signedMessage("job", "com.example.a", h),
              "marnow-ledger/v1\njob\n13:com.example.a\n" + h);
    EXPECT_EQ(HashLedger::signedMessage("seal", "ledger", h), "marnow-ledger/v1\nseal\n6:ledger\n" + h);
    // The length counts UTF-8 bytes, not characters.
    EXPECT_EQ(HashLedger::signedMessage("trash", "\xC3\xA9.1.json", h),
              "marnow-ledger/v1\ntrash\n9:\xC3\xA9.1.json\n" + h);
}

TEST(LedgerSignedForm, RoundTripsWithTheSameKey) {
    HashLedger ledger = sampleLedger();
    const std::string bytes = encode(ledger);
    ASSERT_EQ(bytes.back(), '\n');
    EXPECT_EQ(bytes.find('\n'), bytes.size() - 1);  // one line, nothing before the object

    const HashLedger back = decodedOk(bytes);
    EXPECT_EQ(back, ledger);
    EXPECT_EQ(back.sealState, SealState::sealed);
    EXPECT_TRUE(back.droppedGrants.empty());
    EXPECT_EQ(back.generation, 1700000123);
    // Forced enables are kept only because the seal verified; the next test shows them dropped.
    EXPECT_TRUE(back.forcedEnable("com.example.a"));

    // The file is canonical: reading and writing again gives the same bytes.
    EXPECT_EQ(encode(back), bytes);
    EXPECT_EQ(json::canonical(json::parse(bytes).value()) + "\n", bytes);
}

TEST(LedgerSignedForm, WithoutTheKeyEverythingIsUnverifiedAndGrantsAreDropped) {
    const std::string bytes = encode(sampleLedger());
    // The signature texts are taken from the file itself, to show later that reading keeps them
    // letter for letter.
    const auto sigs = objectOf(bytes).at("sigs").asObject();
    const auto trashSigs = objectOf(bytes).at("trashSigs").asObject();

    // Having no key and having the wrong key must lead to the same result. The casts give both
    // list elements one type, without which the list could not be deduced.
    for (const LedgerSigner* verifier :
         {static_cast<const LedgerSigner*>(nullptr), static_cast<const LedgerSigner*>(&kOtherKey)}) {
        const HashLedger read = decodedOk(bytes, verifier);
        EXPECT_EQ(read.sealState, SealState::failed);
        EXPECT_TRUE(read.jobs.empty());
        EXPECT_TRUE(read.trashed.empty());
        ASSERT_EQ(read.unverifiedJobs.size(), 2u);
        EXPECT_EQ(read.unverifiedJobs.at("com.example.a"),
                  (Unverified{hashOf("a"), sigs.at("com.example.a").asString()}));
        EXPECT_EQ(read.unverifiedTrashed.at("com.example.old.1700000000.json").sig,
                  trashSigs.at("com.example.old.1700000000.json").asString());
        // Only "a" and "c" had a forced enable to lose; "b" had none and is not listed.
        EXPECT_EQ(read.droppedGrants, (std::vector<std::string>{"com.example.a", "com.example.c"}));
        // The owner's stop marker survives; a forced enable does not.
        EXPECT_EQ(read.markers.at("com.example.c"), (Markers{false, true}));
        // Its forced enable was all this marker held, so nothing is left to store.
        EXPECT_FALSE(read.markers.contains("com.example.a"));
    }

    // Written again (say by a process with another key), the entries keep
    // their signature texts, so the right key finds them verified again.
    const HashLedger unverified = decodedOk(bytes, &kOtherKey);
    const HashLedger again = decodedOk(encode(unverified, kOtherKey), &kKey);
    EXPECT_EQ(again.sealState, SealState::failed);  // sealed with the other key
    // Sealed with the right key again, the preserved signatures verify and the entries count as
    // verified. Only jobs and trash proofs are compared with the sample, as the forced enables
    // were dropped on the first read and do not come back.
    const HashLedger resealed = decodedOk(encode(unverified, kKey), &kKey);
    EXPECT_EQ(resealed.sealState, SealState::sealed);
    EXPECT_EQ(resealed.jobs, sampleLedger().jobs);
    EXPECT_EQ(resealed.trashed, sampleLedger().trashed);
    EXPECT_TRUE(resealed.unverifiedJobs.empty());
}

TEST(LedgerSignedForm, AnEmptyLedgerHasOnlyTheRequiredMembers) {
    const auto object = objectOf(encode(HashLedger()));
    std::vector<std::string> keys;
    for (const auto& [key, value] : object) {
        keys.push_back(key);
    }
    // The object lists its keys in sorted order. The two trash members are absent because an empty
    // ledger has no trash proofs.
    EXPECT_EQ(keys, (std::vector<std::string>{"gen", "jobs", "markers", "schema", "seal", "sha256", "sigs"}));
    EXPECT_EQ(object.at("schema"), JSONValue(1));
    EXPECT_EQ(object.at("gen"), JSONValue(0));
    EXPECT_EQ(object.at("seal").asString().size(), 64u);
    EXPECT_EQ(decodedOk(encode(HashLedger())), HashLedger());
}

TEST(LedgerSignedForm, ASignerThatCannotSignProducesNothing) {
    EXPECT_FALSE(HashLedger().encoded(RefusingSigner()).has_value());
    EXPECT_FALSE(sampleLedger().encoded(RefusingSigner()).has_value());

    // One refused signature, anywhere, is enough.
    class RefusesTrash final : public LedgerSigner {
      public:
        std::optional<std::string> sign(std::string_view m) const override {
            // The purpose stands on a line of its own in the signed message, so this refuses trash
            // proofs while job entries and the seal are still signed.
            return m.find("\ntrash\n") != std::string_view::npos ? std::nullopt : kKey.sign(m);
        }
        bool verify(std::string_view s, std::string_view m) const override { return kKey.verify(s, m); }
    };
    EXPECT_FALSE(sampleLedger().encoded(RefusesTrash()).has_value());
}

TEST(LedgerSignedForm, EveryMalformedFileIsCorruptWithItsOwnMessage) {
    // A valid file as the starting point. Each case edits its own copy, so the edits do not add
    // up.
    const auto base = objectOf(encode(sampleLedger()));
    using Edit = std::function<void(JSONValue::Object&)>;
    // Adds or replaces a top-level member. The value is captured by copy because the returned
    // function runs after the helper has ended.
    auto set = [](const char* key, JSONValue value) -> Edit {
        return [key, value](JSONValue::Object& o) { o.insert_or_assign(key, value); };
    };
    auto drop = [](const char* key) -> Edit { return [key](JSONValue::Object& o) { o.erase(key); }; };
    // Replaces one member inside a nested object. The outer key must exist in the sample, since at
    // throws for a missing one.
    auto inner = [](const char* key, const char* member, JSONValue value) -> Edit {
        return [=](JSONValue::Object& o) { o.at(key).asObject().insert_or_assign(member, value); };
    };
    std::string upperHash = hashOf("a");
    // The length stays at 64, so the letter case is the only thing wrong. The cast to unsigned
    // char is needed because toupper is undefined for negative values.
    for (auto& c : upperHash) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }

    struct Case {
        const char* name;
        Edit edit;
        const char* message;
    };
    // Types are judged strictly: the schema must be the integer 1, so the text "1" and the
    // fraction 1.0 are both refused. The generation 2147483647 is 2^31 - 1 and already counts as
    // too large. The seal of 258 characters has an even length and valid digits, so only its size
    // is at fault. A marker needs both flags, and a missing one is not taken as false.
    const Case cases[] = {
        {"sha256 missing", drop("sha256"), "no checksum"},
        {"schema missing", drop("schema"), "unsupported schema"},
        {"schema 2", set("schema", 2), "unsupported schema"},
        {"schema text", set("schema", "1"), "unsupported schema"},
        {"schema 1.0", set("schema", 1.0), "unsupported schema"},
        {"gen too large", set("gen", 2147483647LL), "the generation is malformed"},
        {"gen negative", set("gen", -1), "the generation is malformed"},
        {"gen fraction", set("gen", 5.5), "the generation is malformed"},
        {"gen text", set("gen", "5"), "the generation is malformed"},
        {"seal number", set("seal", 7), "the seal is malformed"},
        {"seal empty", set("seal", ""), "the seal is malformed"},
        {"seal odd length", set("seal", "abc"), "the seal is malformed"},
        {"seal upper case", set("seal", "AB"), "the seal is malformed"},
        {"seal too long", set("seal", std::string(258, 'a')), "the seal is malformed"},
        {"jobs missing", drop("jobs"), "missing jobs or markers"},
        {"markers array", set("markers", JSONValue::array()), "missing jobs or markers"},
        {"sigs array", set("sigs", JSONValue::array()), "the entry signatures are malformed"},
        {"hash upper case", inner("jobs", "com.example.a", upperHash),
         "a recorded hash is not 64 hex characters"},
        {"hash short", inner("jobs", "com.example.a", hashOf("a").substr(1)),
         "a recorded hash is not 64 hex characters"},
        {"hash number", inner("jobs", "com.example.a", 5), "a recorded hash is not 64 hex characters"},
        {"sig number", inner("sigs", "com.example.a", 5), "an entry signature is malformed"},
        {"marker one flag", inner("markers", "com.example.a", JSONValue::object({{"forcedEnable", true}})),
         "a marker entry is malformed"},
        {"marker text flag",
         inner("markers", "com.example.a",
               JSONValue::object({{"forcedEnable", "yes"}, {"stoppedByOwner", false}})),
         "a marker entry is malformed"},
        {"marker not object", inner("markers", "com.example.a", true), "a marker entry is malformed"},
        {"trashed array", set("trashed", JSONValue::array()), "the trash proofs are malformed"},
        {"trashSigs text", set("trashSigs", "x"), "the trash proof signatures are malformed"},
        {"trash hash bad", inner("trashed", "com.example.old.1700000000.json", "00"),
         "a trash proof is not 64 hex characters"},
        {"trash sig number", inner("trashSigs", "com.example.old.1700000000.json", JSONValue()),
         "a trash proof signature is malformed"},
    };
    for (const auto& c : cases) {
        JSONValue::Object object = base;
        c.edit(object);
        // The checksum is fixed after the edit (except when the edit is the
        // checksum), so each case reaches its own step.
        std::string bytes;
        // The case's name decides how its file is built. A seal case must keep a name that starts
        // with "seal", or fileText would replace the edited seal with a good one and the case
        // would no longer test anything.
        if (std::string_view(c.name) == "sha256 missing") {
            object.erase("sha256");
            bytes = json::canonical(JSONValue(object)) + "\n";
        } else if (std::string_view(c.name).starts_with("seal")) {
            bytes = fileText(object);  // keep the edited seal
        } else {
            bytes = fileText(object, &kKey);
        }
        const auto result = HashLedger::decode(bytes, &kKey);
        ASSERT_TRUE(result.isCorrupt()) << c.name;
        EXPECT_EQ(*result.ifCorrupt(), c.message) << c.name;
    }

    // Text that does not parse and valid JSON of another type share one message. The last one is a
    // lone byte that is not valid UTF-8.
    for (const char* notObject : {"", "[]", "\"ledger\"", "{", "\xff"}) {
        EXPECT_EQ(HashLedger::decode(notObject, &kKey), HashLedger::LoadResult::corrupt("not a JSON object"));
    }
    // A checksum of the wrong type is reported like a missing one, not as a mismatch.
    JSONValue::Object checksumNumber = base;
    checksumNumber.insert_or_assign("sha256", 1);
    EXPECT_EQ(HashLedger::decode(json::canonical(JSONValue(checksumNumber)), &kKey),
              HashLedger::LoadResult::corrupt("no checksum"));
}

TEST(LedgerSignedForm, AnyChangeWithoutTheChecksumIsAMismatchAndWithItTheSealFails) {
    const std::string bytes = encode(sampleLedger());
    const auto mismatch = HashLedger::LoadResult::corrupt(
        "checksum mismatch (the ledger was changed outside the runner, or damaged)");

    JSONValue::Object edited = objectOf(bytes);
    // One more than the sample's generation, with the old checksum left in place. The value is
    // well-formed, so only the checksum can notice the change.
    edited.insert_or_assign("gen", 1700000124);
    EXPECT_EQ(HashLedger::decode(json::canonical(JSONValue(edited)) + "\n", &kKey), mismatch);

    // Flipping any single hash digit of the text is caught.
    std::string flipped = bytes;
    const auto at = flipped.find(hashOf("b"));
    // Writes a different but still valid digit, so the hash keeps its proper form and the checksum
    // is what fails.
    flipped[at] = flipped[at] == '0' ? '1' : '0';
    EXPECT_EQ(HashLedger::decode(flipped, &kKey), mismatch);

    // With the checksum recomputed the seal no longer verifies.
    const HashLedger read = decodedOk(fileText(edited), &kKey);
    EXPECT_EQ(read.sealState, SealState::failed);
    // The edited number is still read although the seal failed, so the generation of such a ledger
    // is not vouched for by the key.
    EXPECT_EQ(read.generation, 1700000124);
    // The entry signatures were not touched and would still match, yet a failed seal leaves no job
    // verified. A missing seal, tested next, is treated differently.
    EXPECT_TRUE(read.jobs.empty());
}

TEST(LedgerSignedForm, AFileWithoutSealIsLegacyAndKeepsOnlyValidEntrySignatures) {
    // Seal removed and the checksum fixed: entries whose signature holds stay
    // verified, forced enables are dropped.
    JSONValue::Object unsealed = objectOf(encode(sampleLedger()));
    unsealed.erase("seal");
    // Has the form of a signature but does not match the entry, so "b" becomes unverified while
    // "a" stays verified.
    unsealed.at("sigs").asObject().insert_or_assign("com.example.b", std::string(64, '0'));
    const HashLedger read = decodedOk(fileText(unsealed), &kKey);
    EXPECT_EQ(read.sealState, SealState::legacyUnsealed);
    EXPECT_EQ(read.jobs, (HashLedger::HashMap{{"com.example.a", hashOf("a")}}));
    EXPECT_EQ(read.unverifiedJobs.at("com.example.b").sig, std::string(64, '0'));
    // A valid entry signature covers only the name and hash of a job, not its markers. Without a
    // seal nothing vouches for the forced enables, so they go even for the verified job "a".
    EXPECT_EQ(read.droppedGrants, (std::vector<std::string>{"com.example.a", "com.example.c"}));

    // A ledger from before signing: no seal, no sigs, no gen.
    const std::string legacy =
        fileText(JSONValue::object({
                                       {"schema", 1},
                                       {"jobs", JSONValue::object({{"com.example.a", hashOf("a")}})},
                                       {"markers", JSONValue::object()},
                                   })
                     .asObject());
    const HashLedger old = decodedOk(legacy, &kKey);
    EXPECT_EQ(old.sealState, SealState::legacyUnsealed);
    EXPECT_EQ(old.generation, 0);
    // Never signed means there is no signature text at all, as opposed to one that fails to
    // verify.
    EXPECT_EQ(old.neverSignedLabels(), (std::vector<std::string>{"com.example.a"}));
}

TEST(LedgerSignedForm, OddButAcceptableContent) {
    // The file of an empty ledger, used for the edits below that need no entries.
    const auto base = objectOf(encode(HashLedger()));
    std::string upperSig =
        *objectOf(encode(sampleLedger())).at("sigs").asObject().at("com.example.a").ifString();
    for (auto& c : upperSig) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }

    // A sigs value in upper case only makes that entry unverified.
    JSONValue::Object upper = objectOf(encode(sampleLedger()));
    upper.at("sigs").asObject().insert_or_assign("com.example.a", upperSig);
    // Sealed anew after the edit, so the seal holds and the entry alone is at fault. Signature
    // texts must match in lower case, although both spellings stand for the same bytes.
    const HashLedger read = decodedOk(fileText(upper, &kKey), &kKey);
    EXPECT_EQ(read.sealState, SealState::sealed);
    EXPECT_EQ(read.unverifiedLabels(), (std::vector<std::string>{"com.example.a"}));
    EXPECT_TRUE(read.jobs.contains("com.example.b"));

    // Markers with both flags false are accepted and not stored; an empty
    // trashed object is fine; trashSigs without trashed is ignored; unknown
    // members are covered by the seal but otherwise ignored.
    JSONValue::Object odd = base;
    odd.at("markers").asObject().emplace(
        "com.example.z", JSONValue::object({{"forcedEnable", false}, {"stoppedByOwner", false}}));
    // Accepted only because there is no "trashed" member beside it. With trash proofs present,
    // text in this place makes the file corrupt, as the table of malformed files shows.
    odd.emplace("trashSigs", "not even an object");
    odd.emplace("comment", "written by a newer runner");
    const HashLedger oddRead = decodedOk(fileText(odd, &kKey), &kKey);
    EXPECT_EQ(oddRead.sealState, SealState::sealed);
    EXPECT_TRUE(oddRead.markers.empty());
    // Unknown members are not kept in the ledger, so writing the file again loses them.
    EXPECT_EQ(encode(oddRead).find("comment"), std::string::npos);

    JSONValue::Object emptyTrash = base;
    // Encoding an empty ledger leaves this member out, but an empty one in a file is still
    // accepted.
    emptyTrash.emplace("trashed", JSONValue::object());
    EXPECT_EQ(decodedOk(fileText(emptyTrash, &kKey), &kKey).sealState, SealState::sealed);

    // gen absent reads as 0.
    JSONValue::Object noGen = base;
    noGen.erase("gen");
    EXPECT_EQ(decodedOk(fileText(noGen, &kKey), &kKey).generation, 0);
}

TEST(LedgerSignedForm, UnverifiedEntriesAreWrittenBackUnchanged) {
    HashLedger ledger;
    // The first entry has no signature at all, the second has one that cannot verify. The
    // difference must survive writing and reading.
    ledger.unverifiedJobs["a"] = Unverified{hashOf("a"), std::nullopt};
    ledger.unverifiedJobs["b"] = Unverified{hashOf("b"), "00ff"};
    ledger.unverifiedTrashed["t.1.json"] = Unverified{hashOf("t"), std::nullopt};
    const auto object = objectOf(encode(ledger));
    EXPECT_EQ(object.at("jobs").asObject().size(), 2u);
    // The signer has a working key, yet "a" gets no signature. Writing must not turn an unverified
    // entry into a verified one.
    EXPECT_EQ(object.at("sigs"), JSONValue::object({{"b", "00ff"}}));
    EXPECT_EQ(object.at("trashed"), JSONValue::object({{"t.1.json", hashOf("t")}}));
    // Present but empty: a trash proof exists, so both trash members are written, but there is no
    // signature to list.
    EXPECT_EQ(object.at("trashSigs"), JSONValue::object());

    const HashLedger read = decodedOk(encode(ledger));
    // The new seal verifies, and still both entries come back as unverified, just as they were
    // written.
    EXPECT_EQ(read, ledger);
    // Only "a" is listed. The signature text of "b" does not verify, but it exists.
    EXPECT_EQ(read.neverSignedLabels(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace marnow
