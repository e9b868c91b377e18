// Reading launchd property lists from disk.
//
// readPlistLabel: the label and bytes of one property list, or nothing when
// it is missing, cannot be read, is larger than 1 MiB (checked before it is
// read), is not a property list this system reads, or has no non-empty
// string "Label" at the top of a dictionary. Nothing is logged.
//
// importPlistFile: the property-list importer on a file's bytes, with the
// built-in prefix lists; the read error (StateFileSystemError) is thrown
// unchanged, PlistImportError as the importer throws it.
//
// anythingExistsAt: whether anything exists at a path (symbolic links
// followed), the importer's file test.
//
// Thread-safe as the file system given is.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "core/absorption/PlistImporter.hpp"
#include "core/state/StateFileSystem.hpp"

namespace marnow {

struct LabelledPlist {
    std::string label;
    std::string bytes;
    friend bool operator==(const LabelledPlist&, const LabelledPlist&) = default;
};

std::optional<LabelledPlist> readPlistLabel(StateFileSystem& files, const std::string& path);

ImportResult importPlistFile(const std::string& path, const std::set<std::string>& loadedLabels,
                             const std::string& home, std::optional<PlistDomain> domain,
                             std::function<bool(const std::string&)> fileExists);

bool anythingExistsAt(const std::string& path);

}  // namespace marnow
