// OwnedLabelsFile: owned-labels.json in the support directory, where the
// daemon lists the launchd labels the runner has taken over, each with its
// migration state and the property list it came from.
//
// File form: one JSON object with "generatedAt" (ISO 8601 UTC to the second,
// e.g. 2025-03-01T09:30:00Z), "labels" (array of objects with "label",
// "plist" and "state", all text), "ownerBundleId" and "schema" (1), written
// pretty-printed with sorted keys, slashes plain and one final line feed.
// Every key is required when reading; other keys are ignored.
//
// Pure values and functions; thread-safe. The caller reads and writes the
// bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon/OwnedLabelState.hpp"
#include "core/time/Date.hpp"

namespace marnow {

struct OwnedLabelEntry {
    // The launchd label, also the runner job's label.
    std::string label;
    OwnedLabelState state = OwnedLabelState::imported;
    // Path of the launchd property list the label came from.
    std::string plist;

    friend bool operator==(const OwnedLabelEntry&, const OwnedLabelEntry&) = default;
};

struct OwnedLabelsFile {
    static constexpr std::int64_t schemaVersion = 1;

    std::int64_t schema = schemaVersion;
    std::string ownerBundleId;
    std::string generatedAt;
    // Sorted by label, labels unique.
    std::vector<OwnedLabelEntry> labels;

    friend bool operator==(const OwnedLabelsFile&, const OwnedLabelsFile&) = default;

    // Schema 1, the date as timestamp(), the entries sorted by label (a
    // stable sort; the caller gives unique labels).
    OwnedLabelsFile(std::string ownerBundleIdIn, Date generated, std::vector<OwnedLabelEntry> entries);

    // The generatedAt text of a date: UTC, whole seconds (the fraction is
    // dropped), e.g. 2025-03-01T09:30:00Z.
    static std::string timestamp(Date date);

    // The bytes of the file.
    std::string encoded() const;

    // The file the bytes hold, or nothing: no bytes, not JSON, a missing key
    // or wrong type, an unknown state, a schema other than 1, or a label
    // listed twice. Entries keep the file's order.
    static std::optional<OwnedLabelsFile> parse(const std::optional<std::string>& bytes);
    // The labels listed; empty when the bytes do not parse.
    static std::set<std::string> ownedLabels(const std::optional<std::string>& bytes);

  private:
    OwnedLabelsFile() = default;
};

}  // namespace marnow
