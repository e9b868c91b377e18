#include "core/helper/RootAllowlist.hpp"

#include "core/json/JSON.hpp"

namespace marnow {
namespace {

std::string quotedText(std::string_view text) {
    std::string out;
    json::appendQuoted(out, text);
    return out;
}

}  // namespace

std::string RootAllowlistError::text() const {
    switch (kind) {
        case Kind::notAnAllowlist:
            return "notAnAllowlist(" + quotedText(message) + ")";
        case Kind::invalidJob:
            return "invalidJob(label: " + quotedText(label) + ", why: " + quotedText(why) + ")";
        case Kind::duplicate:
            return "duplicate(" + quotedText(label) + ")";
        case Kind::tooLarge:
            return "tooLarge";
    }
    return "tooLarge";
}

RootAllowlistParseResult RootAllowlist::parse(std::string_view data) {
    if (data.size() > maxBytes) {
        return RootAllowlistError::tooLarge();
    }
    const json::ParseResult decoded = json::parse(data);
    if (!decoded.ok() || !decoded.value().isObject()) {
        return RootAllowlistError::notAnAllowlist("not a JSON object");
    }
    const JSONValue& object = decoded.value();
    const JSONValue* version = object.find("schema");
    if (version == nullptr || version->ifInt() == nullptr || *version->ifInt() != schema) {
        return RootAllowlistError::notAnAllowlist("unsupported schema");
    }
    const JSONValue* entries = object.find("jobs");
    if (entries == nullptr || !entries->isArray() || entries->asArray().size() > maxJobs) {
        return RootAllowlistError::notAnAllowlist("jobs must be an array of at most " +
                                                  std::to_string(maxJobs));
    }
    RootAllowlist list;
    for (const JSONValue& entry : entries->asArray()) {
        std::optional<RootJobSpec> spec = RootJobSpec::fromJSON(entry);
        if (!spec) {
            return RootAllowlistError::notAnAllowlist("a job entry is malformed");
        }
        try {
            spec->validate();
        } catch (const RootJobSpecError& e) {
            return RootAllowlistError::invalidJob(spec->label, e.message());
        } catch (const std::exception& e) {
            return RootAllowlistError::invalidJob(spec->label, e.what());
        }
        std::string label = spec->label;
        if (!list.jobs.emplace(label, std::move(*spec)).second) {
            return RootAllowlistError::duplicate(std::move(label));
        }
    }
    return list;
}

std::string RootAllowlist::encoded() const {
    // The map keeps its labels in ascending byte order already.
    JSONValue::Array entries;
    entries.reserve(jobs.size());
    for (const auto& [label, spec] : jobs) {
        entries.push_back(spec.toJSON());
    }
    const JSONValue file =
        JSONValue::object({{"jobs", JSONValue(std::move(entries))}, {"schema", JSONValue(schema)}});
    return json::canonical(file) + "\n";
}

void RootAllowlist::approve(const RootJobSpec& spec) {
    spec.validate();
    if (jobs.find(spec.label) == jobs.end() && jobs.size() >= maxJobs) {
        throw RootJobSpecError::invalid("the allowlist is full (" + std::to_string(maxJobs) + " jobs)");
    }
    jobs.insert_or_assign(spec.label, spec);
}

void RootAllowlist::revoke(std::string_view label) {
    if (const auto it = jobs.find(label); it != jobs.end()) {
        jobs.erase(it);
    }
}

std::string RootRefusal::message() const {
    switch (kind) {
        case Kind::unusable:
            return "the root allowlist cannot be trusted: " + reason;
        case Kind::notListed:
            return "not approved in the helper: approve it in Settings → Root jobs";
        case Kind::notApproved:
            return "not approved in the helper (its allowlist entry was changed outside the helper and no "
                   "longer matches the helper's ledger): approve it again in Settings → Root jobs";
    }
    return {};
}

std::string RootRefusal::text() const {
    switch (kind) {
        case Kind::unusable:
            return "unusable(" + quotedText(reason) + ")";
        case Kind::notListed:
            return "notListed";
        case Kind::notApproved:
            return "notApproved";
    }
    return {};
}

namespace RootAllowlistGate {

RootRunDecision decide(std::string_view label, const RootAllowlist* allowlist, const HashLedger* ledger,
                       std::string_view unusableReason) {
    if (allowlist == nullptr) {
        return RootRunDecision::refuse(RootRefusal::unusable("allowlist " + std::string(unusableReason)));
    }
    if (ledger == nullptr) {
        return RootRunDecision::refuse(RootRefusal::unusable("hash ledger " + std::string(unusableReason)));
    }
    const auto it = allowlist->jobs.find(label);
    if (it == allowlist->jobs.end()) {
        return RootRunDecision::refuse(RootRefusal::notListed());
    }
    if (ledger->approves(label, it->second.canonicalData())) {
        return RootRunDecision::run(it->second);
    }
    return RootRunDecision::refuse(RootRefusal::notApproved());
}

}  // namespace RootAllowlistGate
}  // namespace marnow
