#include "MarnowPlatform/launchd/PlistFile.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "core/plist/PropertyList.hpp"

namespace marnow {

std::optional<LabelledPlist> readPlistLabel(StateFileSystem& files, const std::string& path) {
    try {
        const std::optional<std::int64_t> size = files.size(path);
        if (!size || *size < 0 || static_cast<std::uint64_t>(*size) > PlistImporter::maxPlistBytes) {
            return std::nullopt;
        }
        // The size above is only a hint: a file that grew since is still
        // read no further than one byte past the limit.
        std::optional<std::string> bytes = files.readAtMost(path, PlistImporter::maxPlistBytes);
        if (!bytes || bytes->size() > PlistImporter::maxPlistBytes) {
            return std::nullopt;
        }
        const std::optional<PlistValue> plist = PropertyList::read(*bytes);
        const PlistValue* label = plist ? plist->find("Label") : nullptr;
        if (label == nullptr || label->ifString() == nullptr || label->ifString()->empty()) {
            return std::nullopt;
        }
        return LabelledPlist{*label->ifString(), std::move(*bytes)};
    } catch (const StateFileSystemError&) {
        return std::nullopt;
    }
}

ImportResult importPlistFile(const std::string& path, const std::set<std::string>& loadedLabels,
                             const std::string& home, std::optional<PlistDomain> domain,
                             std::function<bool(const std::string&)> fileExists) {
    LocalStateFileSystem files;
    const std::optional<std::int64_t> size = files.size(path);
    if (size && static_cast<std::uint64_t>(*size) > PlistImporter::maxPlistBytes) {
        throw PlistImportError::tooLarge(static_cast<std::size_t>(*size));
    }
    const std::optional<std::string> bytes = files.readAtMost(path, PlistImporter::maxPlistBytes);
    if (!bytes) {
        throw StateFileSystemError(ENOENT, "open " + path + ": " + errnoText(ENOENT));
    }
    if (bytes->size() > PlistImporter::maxPlistBytes) {
        throw PlistImportError::tooLarge(bytes->size());
    }
    return importPlist(*bytes, path, loadedLabels, home, domain, PlistImporter::daemonOwnedPrefixes(),
                       PlistImporter::ownerLabelPrefixes(), std::move(fileExists));
}

bool anythingExistsAt(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace marnow
