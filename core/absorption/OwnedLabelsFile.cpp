/*
 * Converts the list of taken-over labels to and from its JSON text. The public constructor sorts
 * entries and formats the date, and encoded writes the result. parse goes the other way and is all
 * or nothing: one bad entry rejects the whole file. ownedLabels builds on parse and reduces the
 * entries to a set of labels.
 */
#include "core/absorption/OwnedLabelsFile.hpp"

#include <date/date.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/json/JSON.hpp"

namespace marnow {

OwnedLabelsFile::OwnedLabelsFile(std::string ownerBundleIdIn, Date generated,
                                 std::vector<OwnedLabelEntry> entries)
    : ownerBundleId(std::move(ownerBundleIdIn)),
      generatedAt(timestamp(generated)),
      labels(std::move(entries)) {
    // Duplicates are not removed here, and parse would reject a file containing them, so
    // uniqueness has to hold before construction.
    std::stable_sort(labels.begin(), labels.end(),
                     [](const OwnedLabelEntry& a, const OwnedLabelEntry& b) { return a.label < b.label; });
}

std::string OwnedLabelsFile::timestamp(Date date) {
    // floor rounds towards the past for dates before 1970 too: -0.5 becomes -1, giving
    // 1969-12-31T23:59:59Z, where a plain cast would give 0.
    const auto seconds = static_cast<std::int64_t>(std::floor(date.secondsSince1970()));
    // Whole-second precision matters because %S would print decimals for a finer time point.
    const date::sys_seconds point{std::chrono::seconds(seconds)};
    return date::format("%Y-%m-%dT%H:%M:%SZ", point);
}

std::string OwnedLabelsFile::encoded() const {
    JSONValue::Array entries;
    entries.reserve(labels.size());
    for (const OwnedLabelEntry& entry : labels) {
        entries.push_back(JSONValue::object({{"label", JSONValue(entry.label)},
                                             {"plist", JSONValue(entry.plist)},
                                             {"state", JSONValue(rawValue(entry.state))}}));
    }
    return json::write(JSONValue::object({{"generatedAt", JSONValue(generatedAt)},
                                          {"labels", JSONValue(std::move(entries))},
                                          {"ownerBundleId", JSONValue(ownerBundleId)},
                                          {"schema", JSONValue(static_cast<long long>(schema))}}),
                       json::kFileStyle);
}

std::optional<OwnedLabelsFile> OwnedLabelsFile::parse(const std::optional<std::string>& bytes) {
    if (!bytes) {
        return std::nullopt;
    }
    const json::ParseResult parsed = json::parse(*bytes, {.allowFragments = false});
    if (!parsed.ok()) {
        return std::nullopt;
    }
    const JSONValue& root = parsed.value();
    const JSONValue* schema = root.find("schema");
    const JSONValue* owner = root.find("ownerBundleId");
    const JSONValue* generated = root.find("generatedAt");
    const JSONValue* list = root.find("labels");
    // Each null test comes before the type test on the same pointer, so a missing key ends the
    // condition before it is dereferenced.
    if (schema == nullptr || !schema->isInt() || schema->asInt() != schemaVersion || owner == nullptr ||
        !owner->isString() || generated == nullptr || !generated->isString() || list == nullptr ||
        !list->isArray()) {
        return std::nullopt;
    }
    // The private default constructor bypasses sorting, so entries stay in file order and a
    // hand-ordered file can compare unequal to a constructed one. schema keeps its default, which
    // the check above has shown to match.
    OwnedLabelsFile file;
    file.ownerBundleId = owner->asString();
    file.generatedAt = generated->asString();
    std::set<std::string> seen;
    for (const JSONValue& item : list->asArray()) {
        const JSONValue* label = item.find("label");
        const JSONValue* state = item.find("state");
        const JSONValue* plist = item.find("plist");
        if (label == nullptr || !label->isString() || state == nullptr || !state->isString() ||
            plist == nullptr || !plist->isString()) {
            return std::nullopt;
        }
        const std::optional<OwnedLabelState> known = ownedLabelStateFromRaw(state->asString());
        // An unknown state is refused rather than skipped, so a caller never gets a partial list
        // that looks complete.
        if (!known || !seen.insert(label->asString()).second) {
            return std::nullopt;
        }
        file.labels.push_back(OwnedLabelEntry{label->asString(), *known, plist->asString()});
    }
    return file;
}

// An empty set can mean absent bytes, a rejected file or an empty list; call parse where the
// difference matters.
std::set<std::string> OwnedLabelsFile::ownedLabels(const std::optional<std::string>& bytes) {
    std::set<std::string> labels;
    if (const std::optional<OwnedLabelsFile> file = parse(bytes)) {
        for (const OwnedLabelEntry& entry : file->labels) {
            labels.insert(entry.label);
        }
    }
    return labels;
}

}  // namespace marnow
