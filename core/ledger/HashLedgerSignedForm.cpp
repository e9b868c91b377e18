// The text of ledger.json: HashLedger::signedMessage, encoded and decode.
//
// The file is one canonical JSON object (compact, members sorted, slashes
// plain) and a newline. The checksum ("sha256") and the seal ("seal") are
// computed over the canonical text of the object as parsed, never over the
// raw bytes, so the reader serializes again exactly as the writer did.
#include <algorithm>
#include <limits>

#include "core/crypto/Hex.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/HashLedger.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace marnow {
namespace {

// The largest "gen" that decode accepts, one below the 32-bit signed maximum: 2147483646 is read,
// 2147483647 is refused as malformed.
constexpr std::int64_t kMaxGeneration = 2147483646;
// The longest signature text read back: 128 bytes.
constexpr std::size_t kMaxSignatureText = 256;

// These words are part of every signed message, so changing one makes existing signatures of that
// kind stop verifying. Distinct kinds also keep a job signature from passing as a trash proof for
// the same name and hash.
constexpr std::string_view kKindJob = "job";
constexpr std::string_view kKindTrash = "trash";
constexpr std::string_view kKindSeal = "seal";
constexpr std::string_view kSealName = "ledger";

// The bytes of a signature text, or nothing when the text cannot be read
// back: empty, odd length, longer than 256 characters, or any character
// outside 0-9 and a-f.
std::optional<std::string> readSignatureText(std::string_view text) {
    if (text.empty() || text.size() > kMaxSignatureText) {
        return std::nullopt;
    }
    return hex::decodeLower(text);
}

// The seal signs the hash of the body, not the body itself, in the same framing as an entry. After
// the prefix the message reads "seal", a newline, "6:ledger", a newline and the hash.
std::string sealMessage(std::string_view bodyHash) {
    return HashLedger::signedMessage(kKindSeal, kSealName, bodyHash);
}

// What differs between the job and trash passes of readEntries. `kind` must equal the kind
// writeEntries signed with, or no signature of that group verifies.
struct EntryNames {
    std::string_view kind;
    std::string_view badHash;
    std::string_view badSignature;
};

constexpr EntryNames kJobEntries{kKindJob, "a recorded hash is not 64 hex characters",
                                 "an entry signature is malformed"};
constexpr EntryNames kTrashEntries{kKindTrash, "a trash proof is not 64 hex characters",
                                   "a trash proof signature is malformed"};

// Steps 8 and 11 of reading: each entry goes into `verified` when its
// signature verifies, otherwise into `unverified` with the signature text as
// it stood. Gives the corrupt message on the first bad member.
std::optional<std::string> readEntries(const JSONValue::Object& entries, const JSONValue::Object* signatures,
                                       const LedgerSigner* verifier, const EntryNames& names,
                                       HashLedger::HashMap& verified, HashLedger::UnverifiedMap& unverified) {
    // Only entries drive the loop, so a signature whose name has no entry is ignored, and the next
    // encoded() does not write it.
    for (const auto& [name, value] : entries) {
        const std::string* hash = value.ifString();
        if (hash == nullptr || !LedgerHash::isSha256Hex(*hash)) {
            return std::string(names.badHash);
        }
        // Stays null both when there is no signature object and when this name has no signature;
        // either way the entry is unverified, not corrupt. A signature that is not a string is
        // corrupt.
        const std::string* signatureText = nullptr;
        if (signatures != nullptr) {
            if (const auto it = signatures->find(name); it != signatures->end()) {
                signatureText = it->second.ifString();
                if (signatureText == nullptr) {
                    return std::string(names.badSignature);
                }
            }
        }
        bool isVerified = false;
        // With a null verifier each entry ends up unverified. decode relies on this after a failed
        // seal.
        if (verifier != nullptr && signatureText != nullptr) {
            if (const auto signature = readSignatureText(*signatureText)) {
                isVerified = verifier->verify(*signature, HashLedger::signedMessage(names.kind, name, *hash));
            }
        }
        if (isVerified) {
            verified.emplace(name, *hash);
        } else {
            // The text is kept even if it cannot be decoded: a signature "zz" leaves the entry
            // unverified with sig "zz", and writeEntries puts the same text back.
            Unverified entry{*hash, std::nullopt};
            if (signatureText != nullptr) {
                entry.sig = *signatureText;
            }
            unverified.emplace(name, std::move(entry));
        }
    }
    return std::nullopt;
}

// Steps 1, 2 and 4 of writing (and their trash counterparts): fresh
// signatures for the verified entries, the recorded text for unverified ones.
bool writeEntries(const HashLedger::HashMap& verified, const HashLedger::UnverifiedMap& unverified,
                  std::string_view kind, const LedgerSigner& signer, JSONValue::Object& hashes,
                  JSONValue::Object& signatures) {
    // One refused signature abandons the write. The output objects may then be partly filled, so
    // the caller must discard them, as encoded does.
    for (const auto& [name, hash] : verified) {
        const auto signature = signer.sign(HashLedger::signedMessage(kind, name, hash));
        if (!signature) {
            return false;
        }
        hashes.insert_or_assign(name, hash);
        signatures.insert_or_assign(name, hex::encode(*signature));
    }
    for (const auto& [name, entry] : unverified) {
        hashes.insert_or_assign(name, entry.sha256);
        // Without a recorded text the hash is written alone. Signing it here would turn an
        // unverified entry into a verified one on the next read.
        if (entry.sig) {
            signatures.insert_or_assign(name, *entry.sig);
        }
    }
    return true;
}

}  // namespace

// The name is preceded by its length in bytes, so a newline or colon inside it cannot be taken for
// a separator. Kind "job" and name "a.b" give the prefix, "job", a newline, "3:a.b", a newline and
// the hash.
std::string HashLedger::signedMessage(std::string_view kind, std::string_view name, std::string_view sha256) {
    std::string message;
    // The 24 spare bytes cover two newlines, a colon and up to 20 digits of a 64-bit length, 23 in
    // all.
    message.reserve(signingPrefix.size() + kind.size() + name.size() + sha256.size() + 24);
    message.append(signingPrefix);
    message.append(kind);
    message.push_back('\n');
    message.append(std::to_string(name.size()));
    message.push_back(':');
    message.append(name);
    message.push_back('\n');
    message.append(sha256);
    return message;
}

// Gives nothing as soon as one signature cannot be made, so a partly signed ledger is never
// returned.
std::optional<std::string> HashLedger::encoded(const LedgerSigner& signer) const {
    JSONValue::Object jobHashes;
    JSONValue::Object jobSignatures;
    if (!writeEntries(jobs, unverifiedJobs, kKindJob, signer, jobHashes, jobSignatures)) {
        return std::nullopt;
    }

    // Markers have no signatures of their own; only the seal vouches for them, which is why decode
    // drops forced enables when the seal is not verified.
    JSONValue::Object markerObjects;
    for (const auto& [label, value] : markers) {
        markerObjects.emplace(label, value.toJSON());
    }

    JSONValue body = JSONValue::object({
        {"schema", JSONValue(static_cast<long long>(schema))},
        {"gen", JSONValue(static_cast<long long>(generation))},
        {"jobs", JSONValue(std::move(jobHashes))},
        {"sigs", JSONValue(std::move(jobSignatures))},
        {"markers", JSONValue(std::move(markerObjects))},
    });

    JSONValue::Object trashHashes;
    JSONValue::Object trashSignatures;
    if (!writeEntries(trashed, unverifiedTrashed, kKindTrash, signer, trashHashes, trashSignatures)) {
        return std::nullopt;
    }
    // Both members are left out when there are no proofs, and decode reads their absence as an
    // empty set.
    if (!trashHashes.empty()) {
        body.asObject().emplace("trashed", JSONValue(std::move(trashHashes)));
        body.asObject().emplace("trashSigs", JSONValue(std::move(trashSignatures)));
    }

    // The order matters: the seal covers the body without "seal" and "sha256", and the checksum is
    // then taken with the seal included. decode peels them off in reverse, so a member added after
    // this line would break the seal.
    const auto seal = signer.sign(sealMessage(LedgerHash::sha256Hex(json::canonical(body))));
    if (!seal) {
        return std::nullopt;
    }
    body.asObject().emplace("seal", hex::encode(*seal));
    body.asObject().emplace("sha256", LedgerHash::sha256Hex(json::canonical(body)));

    std::string text = json::canonical(body);
    text.push_back('\n');
    return text;
}

// Checks run in order and the first failure picks the message. A failed or absent seal is not
// corrupt: the ledger still loads, with sealState telling which case it was.
HashLedger::LoadResult HashLedger::decode(std::string_view bytes, const LedgerSigner* verifier) noexcept {
    try {
        // 1. One JSON object.
        auto parsed = json::parse(bytes);
        if (!parsed.ok() || !parsed.value().isObject()) {
            return LoadResult::corrupt("not a JSON object");
        }
        JSONValue root = std::move(parsed).value();
        // A reference into `root`, so each erase below also changes what json::canonical(root)
        // gives.
        JSONValue::Object& object = root.asObject();

        // 2. The checksum over the canonical text of everything else.
        const auto checksumIt = object.find("sha256");
        if (checksumIt == object.end() || !checksumIt->second.isString()) {
            return LoadResult::corrupt("no checksum");
        }
        // Copied before the erase, which destroys the string held in the object.
        const std::string checksum = checksumIt->second.asString();
        object.erase(checksumIt);
        if (LedgerHash::sha256Hex(json::canonical(root)) != checksum) {
            return LoadResult::corrupt(
                "checksum mismatch (the ledger was changed outside the runner, or damaged)");
        }

        // 3. The schema.
        const JSONValue* schemaValue = root.find("schema");
        // Checked after the checksum, so a damaged file is reported as damaged rather than as an
        // unsupported schema.
        if (schemaValue == nullptr || !schemaValue->isInt() || schemaValue->asInt() != schema) {
            return LoadResult::corrupt("unsupported schema");
        }

        // 4, 5. The generation.
        HashLedger ledger;
        // An absent "gen" is accepted and leaves the default generation.
        if (const JSONValue* gen = root.find("gen"); gen != nullptr) {
            if (!gen->isInt() || gen->asInt() < 0 || gen->asInt() > kMaxGeneration) {
                return LoadResult::corrupt("the generation is malformed");
            }
            ledger.generation = gen->asInt();
        }

        // 6. The seal, over the canonical text without checksum and seal.
        bool sealVerified = false;
        if (const auto sealIt = object.find("seal"); sealIt != object.end()) {
            const std::string* sealText = sealIt->second.ifString();
            std::optional<std::string> seal;
            if (sealText != nullptr) {
                seal = readSignatureText(*sealText);
            }
            // Covers a seal that is not a string as well as text that cannot be decoded. This is
            // stricter than for entries, where unreadable text only leaves the entry unverified.
            if (!seal) {
                return LoadResult::corrupt("the seal is malformed");
            }
            // The seal must go before hashing, because it was signed over a body that did not yet
            // hold it.
            object.erase(sealIt);
            const std::string bodyHash = LedgerHash::sha256Hex(json::canonical(root));
            if (verifier != nullptr && verifier->verify(*seal, sealMessage(bodyHash))) {
                ledger.sealState = SealState::sealed;
                sealVerified = true;
            } else {
                // Nothing in a file whose seal failed counts as signed.
                ledger.sealState = SealState::failed;
                verifier = nullptr;
            }
        } else {
            // The verifier is kept here, so entries with valid signatures of their own still count
            // as verified; forced enables do not.
            ledger.sealState = SealState::legacyUnsealed;
        }

        // 7. Entries and markers.
        const JSONValue* jobsValue = root.find("jobs");
        const JSONValue* markersValue = root.find("markers");
        if (jobsValue == nullptr || !jobsValue->isObject() || markersValue == nullptr ||
            !markersValue->isObject()) {
            return LoadResult::corrupt("missing jobs or markers");
        }
        const JSONValue::Object* signatures = nullptr;
        if (const JSONValue* sigs = root.find("sigs"); sigs != nullptr) {
            if (!sigs->isObject()) {
                return LoadResult::corrupt("the entry signatures are malformed");
            }
            signatures = sigs->ifObject();
        }

        // 8. Job entries.
        if (auto problem = readEntries(jobsValue->asObject(), signatures, verifier, kJobEntries, ledger.jobs,
                                       ledger.unverifiedJobs)) {
            return LoadResult::corrupt(std::move(*problem));
        }

        // 9, 10. Markers; a forced enable counts only under a verified seal.
        for (const auto& [label, value] : markersValue->asObject()) {
            const JSONValue* forced = value.find("forcedEnable");
            const JSONValue* stopped = value.find("stoppedByOwner");
            if (forced == nullptr || !forced->isBool() || stopped == nullptr || !stopped->isBool()) {
                return LoadResult::corrupt("a marker entry is malformed");
            }
            Markers entry{forced->asBool(), stopped->asBool()};
            // With both flags true and no verified seal, the label goes to droppedGrants and the
            // marker keeps only stoppedByOwner. The empty check below comes after this, so it
            // judges the marker as it will be stored.
            if (entry.forcedEnable && !sealVerified) {
                ledger.droppedGrants.push_back(label);
                entry.forcedEnable = false;
            }
            if (!entry.isEmpty()) {
                ledger.markers.emplace(label, entry);
            }
        }
        // Makes the order of the list independent of how the object is iterated.
        std::sort(ledger.droppedGrants.begin(), ledger.droppedGrants.end());

        // 11. Trash proofs.
        if (const JSONValue* trashedValue = root.find("trashed"); trashedValue != nullptr) {
            if (!trashedValue->isObject()) {
                return LoadResult::corrupt("the trash proofs are malformed");
            }
            const JSONValue::Object* trashSignatures = nullptr;
            if (const JSONValue* trashSigs = root.find("trashSigs"); trashSigs != nullptr) {
                if (!trashSigs->isObject()) {
                    return LoadResult::corrupt("the trash proof signatures are malformed");
                }
                trashSignatures = trashSigs->ifObject();
            }
            if (auto problem = readEntries(trashedValue->asObject(), trashSignatures, verifier, kTrashEntries,
                                           ledger.trashed, ledger.unverifiedTrashed)) {
                return LoadResult::corrupt(std::move(*problem));
            }
        }

        // 12.
        return LoadResult::ok(std::move(ledger));
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler has to come before the
        // general one to be reached.
        return LoadResult::corrupt("not enough memory to read the ledger");
    } catch (const std::exception& e) {
        // Writing the canonical text of a parsed value cannot fail; this is
        // only a guard so that reading never throws.
        return LoadResult::corrupt(std::string("cannot read the ledger: ") + e.what());
    }
}

}  // namespace marnow
