#include "MarnowPlatform/linux/InstalledCode.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/safety/FileFactsReader.hpp"
#include "core/Product.hpp"
#include "core/helper/CodeIdentity.hpp"
#include "core/safety/LaunchPermissionPolicy.hpp"

namespace marnow {
namespace {

// The pieces of an absolute path; nothing when it is relative or holds a
// "." or ".." piece.
std::optional<std::vector<std::string>> canonicalPieces(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view piece = path.substr(at, end - at);
        if (piece == "." || piece == "..") {
            return std::nullopt;
        }
        if (!piece.empty()) {
            pieces.emplace_back(piece);
        }
        at = end + 1;
    }
    return pieces;
}

std::optional<std::string> elementProblem(const std::string& element, bool last, std::uint32_t checkerUid) {
    struct stat st {};
    if (::lstat(element.c_str(), &st) != 0) {
        return element + ": " + errnoText(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        return element + " is a symlink";
    }
    if (last && !S_ISREG(st.st_mode)) {
        return element + " is not a regular file";
    }
    if (!last && !S_ISDIR(st.st_mode)) {
        return element + " is not a directory";
    }
    if (st.st_uid != 0 && st.st_uid != checkerUid) {
        return element + " is owned by uid " + std::to_string(st.st_uid);
    }
    if ((st.st_mode & (FileModeBits::groupWrite | FileModeBits::otherWrite)) != 0) {
        return element + " is writable by group or other";
    }
    if (auto acl = FileFactsReader::foreignWriteACL(element, checkerUid, st.st_mode)) {
        return element + " has an ACL that lets others write it (" + *acl + ")";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> InstalledCode::installationProblem(const std::string& path,
                                                              std::uint32_t checkerUid) {
    const auto pieces = canonicalPieces(path);
    if (!pieces || pieces->empty()) {
        return path + " is not an absolute canonical path";
    }
    std::string element;
    if (auto problem = elementProblem("/", false, checkerUid)) {
        return problem;
    }
    for (std::size_t i = 0; i < pieces->size(); ++i) {
        element += "/" + (*pieces)[i];
        if (auto problem = elementProblem(element, i + 1 == pieces->size(), checkerUid)) {
            return problem;
        }
    }
    return std::nullopt;
}

std::optional<std::string> InstalledCode::identityProblem(const std::string& path,
                                                          std::string_view identifier,
                                                          std::string_view teamId, std::uint32_t checkerUid) {
    if (teamId != Product::teamId) {
        // A program is this product's by its installation; a requirement
        // naming another product's programs matches none here.
        return "the requirement names another product's programs (" + std::string(teamId) +
               "), and this system installs only its own";
    }
    const auto names = CodeIdentity::programNames(identifier);
    const std::string name = lastComponent(path);
    bool named = false;
    for (const auto& candidate : names) {
        named = named || candidate == name;
    }
    if (!named) {
        return path + " is not a program of " + std::string(identifier);
    }
    return installationProblem(path, checkerUid);
}

bool InstalledCode::satisfies(const std::string& path, std::string_view requirement,
                              std::uint32_t checkerUid) {
    const auto subject = CodeIdentity::parseRequirement(requirement);
    return subject && !identityProblem(path, subject->identifier, subject->teamId, checkerUid);
}

std::optional<std::string> InstalledCode::carriedIdentifier(const std::string& path,
                                                            std::uint32_t checkerUid) {
    auto identifier = CodeIdentity::identifierOfProgram(lastComponent(path));
    if (!identifier || installationProblem(path, checkerUid)) {
        return std::nullopt;
    }
    return identifier;
}

}  // namespace marnow
