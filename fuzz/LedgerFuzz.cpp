// Any bytes given to the ledger reader either are refused with a message or
// read as a ledger that keeps the model's invariants, writes back sealed and
// reads again equal; and writing is stable (the text of a read ledger, read
// and written again, comes out byte for byte the same).
//
// Random bytes almost never carry a correct checksum, so every input that is
// a JSON object is also tried with its checksum made right, and once more
// sealed with the key: that lets the fuzzer reach every later step.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "core/crypto/Hex.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/HashLedger.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace {

// The seeds in fuzz/seeds/LedgerFuzz are signed with this key.
const marnow::HMACLedgerSigner& fuzzKey() {
    static const marnow::HMACLedgerSigner key(std::string(32, '\x42'));
    return key;
}

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void checkInvariants(const marnow::HashLedger& ledger) {
    for (const auto& [label, hash] : ledger.jobs) {
        check(!ledger.unverifiedJobs.contains(label));
    }
    for (const auto& [name, hash] : ledger.trashed) {
        check(!ledger.unverifiedTrashed.contains(name));
    }
    for (const auto& [label, markers] : ledger.markers) {
        check(!markers.isEmpty());
    }
    check(std::is_sorted(ledger.droppedGrants.begin(), ledger.droppedGrants.end()));
    check(ledger.generation >= 0 && ledger.generation <= 2147483646);
    if (ledger.sealState != marnow::SealState::sealed) {
        for (const auto& [label, markers] : ledger.markers) {
            check(!markers.forcedEnable);
        }
    }
}

void readAndRewrite(std::string_view bytes);

// What reading `ledger` again after writing it with the key must give: the
// same content, except that unverified entries whose recorded signature is
// the key's own now verify (the file's new seal no longer sets them aside).
marnow::HashLedger expectedAfterRewrite(const marnow::HashLedger& ledger) {
    marnow::HashLedger expected = ledger;
    auto settle = [](std::string_view kind, marnow::HashLedger::UnverifiedMap& unverified,
                     marnow::HashLedger::HashMap& verified) {
        for (auto it = unverified.begin(); it != unverified.end();) {
            const auto& [name, entry] = *it;
            std::optional<std::string> signature;
            if (entry.sig && !entry.sig->empty() && entry.sig->size() <= 256) {
                signature = marnow::hex::decodeLower(*entry.sig);
            }
            if (signature &&
                fuzzKey().verify(*signature, marnow::HashLedger::signedMessage(kind, name, entry.sha256))) {
                verified.emplace(name, entry.sha256);
                it = unverified.erase(it);
            } else {
                ++it;
            }
        }
    };
    settle("job", expected.unverifiedJobs, expected.jobs);
    settle("trash", expected.unverifiedTrashed, expected.trashed);
    return expected;
}

// The object's text with the checksum made right, and sealed anew first
// when `reseal` is set.
std::string withChecksum(marnow::JSONValue object, bool reseal) {
    using marnow::LedgerHash;
    namespace json = marnow::json;
    object.asObject().erase("sha256");
    if (reseal) {
        object.asObject().erase("seal");
        const auto seal = fuzzKey().sign(marnow::HashLedger::signedMessage(
            "seal", "ledger", LedgerHash::sha256Hex(json::canonical(object))));
        object.asObject().emplace("seal", marnow::hex::encode(*seal));
    }
    object.asObject().emplace("sha256", LedgerHash::sha256Hex(json::canonical(object)));
    return json::canonical(object) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    readAndRewrite(bytes);
    auto parsed = marnow::json::parse(bytes);
    if (parsed.ok() && parsed.value().isObject()) {
        readAndRewrite(withChecksum(parsed.value(), false));
        readAndRewrite(withChecksum(std::move(parsed).value(), true));
    }
    return 0;
}

namespace {

void readAndRewrite(std::string_view bytes) {
    using marnow::HashLedger;

    const auto unverified = HashLedger::decode(bytes, nullptr);
    const auto verified = HashLedger::decode(bytes, &fuzzKey());
    // Whether the text is a ledger does not depend on the key.
    check(unverified.isOk() == verified.isOk());
    if (!verified.isOk()) {
        check(verified.isCorrupt() && !verified.ifCorrupt()->empty());
        check(*verified.ifCorrupt() == *unverified.ifCorrupt());
        return;
    }
    const HashLedger& ledger = *verified.ifOk();
    checkInvariants(ledger);
    checkInvariants(*unverified.ifOk());
    check(unverified.ifOk()->jobs.empty() && unverified.ifOk()->trashed.empty());

    const auto written = ledger.encoded(fuzzKey());
    check(written.has_value());
    const auto again = HashLedger::decode(*written, &fuzzKey());
    check(again.isOk());
    check(*again.ifOk() == expectedAfterRewrite(ledger));
    check(again.ifOk()->sealState == marnow::SealState::sealed);
    check(again.ifOk()->generation == ledger.generation);
    const auto third = HashLedger::decode(*again.ifOk()->encoded(fuzzKey()), &fuzzKey());
    check(third.isOk() && *third.ifOk() == *again.ifOk());
}

}  // namespace
