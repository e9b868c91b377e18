/*
 * Implements the ledger's operations in memory and its plain JSON coding. Jobs and trash proofs
 * each have a verified map, which alone answers approval and proof questions, and an unverified
 * map beside it. Recording a hash writes the verified entry and erases the unverified one, which
 * keeps a key out of both. The JSON readers share small require helpers that throw
 * std::invalid_argument with the name of the offending member, so a malformed value never yields a
 * partly filled ledger.
 */
#include "core/ledger/HashLedger.hpp"

#include <stdexcept>

#include "core/ledger/LedgerHash.hpp"

namespace marnow {
namespace {

// Erases the key if present and does nothing otherwise. The maps compare with std::less<>, so
// find() takes the string_view without building a std::string, and the erase then goes through the
// iterator.
template <typename Map>
void eraseKey(Map& map, std::string_view key) {
    if (const auto it = map.find(key); it != map.end()) {
        map.erase(it);
    }
}

// The reference returned points into `object`, which must outlive its use. `what` only names the
// value in the error text, as in: ledger has no member "jobs".
const JSONValue& requireMember(const JSONValue& object, std::string_view key, std::string_view what) {
    if (!object.isObject()) {
        throw std::invalid_argument(std::string(what) + " is not an object");
    }
    const JSONValue* member = object.find(key);
    if (member == nullptr) {
        throw std::invalid_argument(std::string(what) + " has no member \"" + std::string(key) + "\"");
    }
    return *member;
}

bool requireBool(const JSONValue& object, std::string_view key, std::string_view what) {
    const JSONValue& member = requireMember(object, key, what);
    if (!member.isBool()) {
        throw std::invalid_argument(std::string(what) + " member \"" + std::string(key) +
                                    "\" is not a boolean");
    }
    return member.asBool();
}

const std::string& requireString(const JSONValue& value, std::string_view what) {
    if (!value.isString()) {
        throw std::invalid_argument(std::string(what) + " is not a string");
    }
    return value.asString();
}

JSONValue hashMapToJSON(const HashLedger::HashMap& map) {
    JSONValue::Object object;
    for (const auto& [key, hash] : map) {
        object.emplace(key, hash);
    }
    return JSONValue(std::move(object));
}

// Errors name the entry as well as the map: a number stored under "a.b" in jobs gives "jobs.a.b is
// not a string".
HashLedger::HashMap hashMapFromJSON(const JSONValue& value, std::string_view what) {
    if (!value.isObject()) {
        throw std::invalid_argument(std::string(what) + " is not an object");
    }
    HashLedger::HashMap map;
    for (const auto& [key, member] : value.asObject()) {
        map.emplace(key, requireString(member, std::string(what) + "." + key));
    }
    return map;
}

template <typename T>
JSONValue codedMapToJSON(const std::map<std::string, T, std::less<>>& map) {
    JSONValue::Object object;
    for (const auto& [key, entry] : map) {
        object.emplace(key, entry.toJSON());
    }
    return JSONValue(std::move(object));
}

// Each entry is read by T::fromJSON, whose exception passes through unchanged, so the message
// names the entry's kind ("markers", "unverified entry") but not its key.
template <typename T>
std::map<std::string, T, std::less<>> codedMapFromJSON(const JSONValue& value, std::string_view what) {
    if (!value.isObject()) {
        throw std::invalid_argument(std::string(what) + " is not an object");
    }
    std::map<std::string, T, std::less<>> map;
    for (const auto& [key, member] : value.asObject()) {
        map.emplace(key, T::fromJSON(member));
    }
    return map;
}

}  // namespace

JSONValue Markers::toJSON() const {
    return JSONValue::object({{"forcedEnable", forcedEnable}, {"stoppedByOwner", stoppedByOwner}});
}

Markers Markers::fromJSON(const JSONValue& value) {
    Markers markers;
    markers.forcedEnable = requireBool(value, "forcedEnable", "markers");
    markers.stoppedByOwner = requireBool(value, "stoppedByOwner", "markers");
    return markers;
}

JSONValue Unverified::toJSON() const {
    JSONValue::Object object{{"sha256", JSONValue(sha256)}};
    if (sig) {
        object.emplace("sig", *sig);
    }
    return JSONValue(std::move(object));
}

Unverified Unverified::fromJSON(const JSONValue& value) {
    Unverified entry;
    entry.sha256 =
        requireString(requireMember(value, "sha256", "unverified entry"), "unverified entry sha256");
    // A null "sig" counts as absent, which makes the entry a never-signed one for
    // neverSignedLabels() and adoptNeverSigned(). find() can be called here because
    // requireMember() above has established that value is an object.
    if (const JSONValue* sig = value.find("sig"); sig != nullptr && !sig->isNull()) {
        entry.sig = requireString(*sig, "unverified entry sig");
    }
    return entry;
}

HashLedger::HashLedger(HashMap jobsIn, MarkersMap markersIn, HashMap trashedIn)
    : jobs(std::move(jobsIn)), markers(std::move(markersIn)), trashed(std::move(trashedIn)) {}

bool HashLedger::approves(std::string_view label, std::string_view data) const {
    return approvesSha256(label, LedgerHash::sha256Hex(data));
}

// The hashes are compared as text, so sha256 must be spelled exactly as LedgerHash::sha256Hex()
// writes it. An unknown label is not approved.
bool HashLedger::approvesSha256(std::string_view label, std::string_view sha256) const {
    const auto it = jobs.find(label);
    return it != jobs.end() && it->second == sha256;
}

void HashLedger::record(std::string_view label, std::string_view data) {
    recordSha256(label, LedgerHash::sha256Hex(data));
}

// The label's markers are left alone, so approving new bytes does not reset forcedEnable or
// stoppedByOwner.
void HashLedger::recordSha256(std::string_view label, std::string sha256) {
    jobs.insert_or_assign(std::string(label), std::move(sha256));
    eraseKey(unverifiedJobs, label);
}

// Looks at markers alone: a true answer does not mean that the label has an approved hash.
bool HashLedger::forcedEnable(std::string_view label) const noexcept {
    const auto it = markers.find(label);
    return it != markers.end() && it->second.forcedEnable;
}

// Replaces both flags together and does not merge them. To change one flag, a caller has to pass
// the other with its present value.
void HashLedger::setMarkers(std::string_view label, const Markers& value) {
    if (value.isEmpty()) {
        eraseKey(markers, label);
    } else {
        markers.insert_or_assign(std::string(label), value);
    }
}

// `label` must not view a key held in these maps: erasing an entry frees its key, and the next
// line would still read it.
void HashLedger::remove(std::string_view label) {
    eraseKey(jobs, label);
    eraseKey(unverifiedJobs, label);
    eraseKey(markers, label);
}

void HashLedger::recordTrashed(std::string_view fileName, std::string_view data) {
    trashed.insert_or_assign(std::string(fileName), LedgerHash::sha256Hex(data));
    eraseKey(unverifiedTrashed, fileName);
}

bool HashLedger::trashedProof(std::string_view fileName, std::string_view data) const {
    const auto it = trashed.find(fileName);
    // The data is hashed only when the name was found, so an unknown file name costs no more than
    // the lookup.
    return it != trashed.end() && it->second == LedgerHash::sha256Hex(data);
}

void HashLedger::forgetTrashed(std::string_view fileName) {
    eraseKey(trashed, fileName);
    eraseKey(unverifiedTrashed, fileName);
}

std::vector<std::string> HashLedger::unverifiedLabels() const {
    std::vector<std::string> labels;
    labels.reserve(unverifiedJobs.size());
    for (const auto& [label, entry] : unverifiedJobs) {
        labels.push_back(label);
    }
    return labels;
}

std::vector<std::string> HashLedger::neverSignedLabels() const {
    std::vector<std::string> labels;
    for (const auto& [label, entry] : unverifiedJobs) {
        if (!entry.sig) {
            labels.push_back(label);
        }
    }
    return labels;
}

// Works in two steps: collect the never-signed entries and compare them with `expected`, then move
// the chosen ones. If a and b are never-signed and `expected` holds only a, nothing moves and the
// answer is false. If it holds both with the right hashes and `adopting` is {a}, a moves, b stays
// unverified and the answer is true. An absent `adopting` moves all, an empty set none.
bool HashLedger::adoptNeverSigned(const HashMap& expected,
                                  const std::optional<std::set<std::string, std::less<>>>& adopting) {
    HashMap neverSigned;
    for (const auto& [label, entry] : unverifiedJobs) {
        if (!entry.sig) {
            neverSigned.emplace(label, entry.sha256);
        }
    }
    if (neverSigned != expected) {
        return false;
    }
    // Walks the copy, not unverifiedJobs, because the loop erases from that map and would
    // invalidate its own iterator. Names in `adopting` without a never-signed entry have no
    // effect.
    for (const auto& [label, hash] : neverSigned) {
        if (!adopting || adopting->contains(label)) {
            jobs.insert_or_assign(label, hash);
            eraseKey(unverifiedJobs, label);
        }
    }
    return true;
}

// Writes sealState and droppedGrants too, so fromJSON() restores how the ledger was read and not
// only its entries.
JSONValue HashLedger::toJSON() const {
    JSONValue::Array dropped;
    for (const auto& label : droppedGrants) {
        dropped.emplace_back(label);
    }
    return JSONValue::object({
        {"generation", JSONValue(static_cast<long long>(generation))},
        {"sealState", JSONValue(rawValue(sealState))},
        {"jobs", hashMapToJSON(jobs)},
        {"markers", codedMapToJSON(markers)},
        {"trashed", hashMapToJSON(trashed)},
        {"unverifiedJobs", codedMapToJSON(unverifiedJobs)},
        {"unverifiedTrashed", codedMapToJSON(unverifiedTrashed)},
        {"droppedGrants", JSONValue(std::move(dropped))},
    });
}

// Every member is required, even when its map or array is empty. Members are checked in the order
// below, so with several faults the first one here is reported.
HashLedger HashLedger::fromJSON(const JSONValue& value) {
    constexpr std::string_view what = "ledger";
    HashLedger ledger;
    const JSONValue& generation = requireMember(value, "generation", what);
    if (!generation.isInt()) {
        throw std::invalid_argument("ledger member \"generation\" is not an integer");
    }
    ledger.generation = generation.asInt();
    const auto state =
        fromRawValue<SealState>(requireString(requireMember(value, "sealState", what), "sealState"));
    if (!state) {
        throw std::invalid_argument("ledger member \"sealState\" is not a known seal state");
    }
    ledger.sealState = *state;
    ledger.jobs = hashMapFromJSON(requireMember(value, "jobs", what), "jobs");
    ledger.markers = codedMapFromJSON<Markers>(requireMember(value, "markers", what), "markers");
    ledger.trashed = hashMapFromJSON(requireMember(value, "trashed", what), "trashed");
    ledger.unverifiedJobs =
        codedMapFromJSON<Unverified>(requireMember(value, "unverifiedJobs", what), "unverifiedJobs");
    ledger.unverifiedTrashed =
        codedMapFromJSON<Unverified>(requireMember(value, "unverifiedTrashed", what), "unverifiedTrashed");
    const JSONValue& dropped = requireMember(value, "droppedGrants", what);
    if (!dropped.isArray()) {
        throw std::invalid_argument("ledger member \"droppedGrants\" is not an array");
    }
    // The labels keep the order of the array; nothing is sorted here.
    for (const auto& label : dropped.asArray()) {
        ledger.droppedGrants.push_back(requireString(label, "droppedGrants entry"));
    }
    return ledger;
}

// Unverified entries compare with their signature text, so the same hash with and without a sig
// makes two ledgers unequal.
bool operator==(const HashLedger& a, const HashLedger& b) noexcept {
    return a.jobs == b.jobs && a.markers == b.markers && a.trashed == b.trashed &&
           a.unverifiedJobs == b.unverifiedJobs && a.unverifiedTrashed == b.unverifiedTrashed;
}

std::string HashLedger::LoadResult::stateText() const {
    if (isOk()) {
        return "ok";
    }
    if (isMissing()) {
        return "missing";
    }
    // The two other cases have returned above, so the pointer from ifCorrupt() is not null here.
    return "corrupt: " + *ifCorrupt();
}

// The variant compares the case first and then the payload. Two ok results whose ledgers differ
// only in generation are therefore equal.
bool operator==(const HashLedger::LoadResult& a, const HashLedger::LoadResult& b) noexcept {
    return a.value_ == b.value_;
}

}  // namespace marnow
