/*
 * Judges whether a program that is to run as root, and the folders leading to it, can be changed
 * by the wrong account, and copies the exec shim into the helper's bin folder. Checks go from path
 * text to file type, then permissions, then the signature function, and the first finding is
 * returned as text. RootHelperBundle tolerates one group-writable parent folder by editing the
 * facts that the permission policy reads; RootHelperShim's own check has no such exemption.
 * Installation reports failure by throwing instead, after reading the source and before replacing
 * the target. The only state kept between calls is the cached admin folder.
 */
#include "MarnowPlatform/helper/RootHelperBundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/ReplaceFile.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/linux/AdminGroup.hpp"
#include "MarnowPlatform/linux/InstalledCode.hpp"
#include "MarnowPlatform/safety/LaunchPermissionProbe.hpp"
#include "core/Product.hpp"
#include "core/helper/CodeIdentity.hpp"
#include "core/helper/HelperPeerPolicy.hpp"
#include "core/safety/LaunchPermissionPolicy.hpp"

namespace marnow {
namespace {

constexpr std::uint32_t kExecuteBits = 0111;
constexpr std::uint32_t kOtherWriteOrSticky = 01002;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kShimMode = 0755;

// A text shorter than the prefix compares unequal, because substr clamps the length instead of
// reading past the end.
bool startsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

std::optional<std::string> realPath(const std::string& path) {
    // With a null buffer realpath allocates the result itself, so it has to be freed here once
    // copied.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Uses lstat because stat would follow the link and report its target. A path that cannot be
// inspected counts as no symlink.
bool isSymlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A usable admin parent for a path: given, neither empty nor "/", and the
// path lies below it.
bool appliesTo(const std::optional<AdminParentDirectory>& adminParent, const std::string& path) {
    // The slash added to the parent keeps sibling names out: "/Applications2/x" does not lie below
    // "/Applications".
    return adminParent && !adminParent->path.empty() && adminParent->path != "/" &&
           startsWith(path, adminParent->path + "/");
}

// Lists the spellings of the admin folder that may be exempted. The policy is later given the
// program's path and its resolved form, so the folder can turn up as written or resolved; a
// repeated entry does no harm to the lookup in exemptingFacts.
std::vector<std::string> exemptFolders(const std::optional<AdminParentDirectory>& adminParent,
                                       const std::string& path) {
    if (!appliesTo(adminParent, path)) {
        return {};
    }
    struct stat st {};
    // A parent that is itself a symlink is no directory to lstat, so it gets no exemption.
    if (::lstat(adminParent->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return {};
    }
    std::vector<std::string> exempt{adminParent->path};
    const auto resolvedParent = realPath(adminParent->path);
    const auto resolvedPath = realPath(path);
    // The resolved folder counts only while the resolved program still lies below it; a program
    // that resolves to somewhere else gains no exemption there.
    if (resolvedParent && resolvedPath && startsWith(*resolvedPath, *resolvedParent + "/")) {
        exempt.push_back(*resolvedParent);
    }
    return exempt;
}

// Returns the first symlink among the admin folder and the folders between it and the file. The
// caller must have checked appliesTo first, since the path is cut at the length of the parent.
std::optional<std::string> firstSymlinkBelow(const AdminParentDirectory& adminParent,
                                             const std::string& path) {
    if (isSymlink(adminParent.path)) {
        return adminParent.path;
    }
    std::vector<std::string> pieces;
    const std::string rest = path.substr(adminParent.path.size());
    std::size_t at = 0;
    while (at < rest.size()) {
        // A missing slash gives npos, which min turns into the end of the text; the next start
        // then lies past the end and stops the loop. Empty pieces from the leading or doubled
        // slashes are dropped.
        const std::size_t end = std::min(rest.find('/', at), rest.size());
        if (end > at) {
            pieces.push_back(rest.substr(at, end - at));
        }
        at = end + 1;
    }
    std::string current = adminParent.path;
    // The last piece is left out because executableProblem has already required a regular file
    // there. For "/Applications/A.app/Contents/x" the loop tests "/Applications/A.app" and
    // "/Applications/A.app/Contents". Writing i + 1 avoids unsigned wraparound when there are no
    // pieces.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        current += "/" + pieces[i];
        if (isSymlink(current)) {
            return current;
        }
    }
    return std::nullopt;
}

// Builds the lstat replacement handed to LaunchPermissionPolicy. The exemption lives here, in the
// reported mode, so the policy needs no knowledge of the admin folder. The returned function owns
// copies of what it captures and does not depend on the caller's variables.
LstatFunction exemptingFacts(const std::optional<AdminParentDirectory>& adminParent,
                             std::vector<std::string> exempt, std::uint32_t jobUid) {
    return [adminParent, exempt = std::move(exempt),
            jobUid](const std::string& path) -> std::optional<FileFacts> {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            return std::nullopt;
        }
        FileFacts facts;
        facts.mode = st.st_mode;
        facts.uid = st.st_uid;
        facts.foreignWriteACL = LaunchPermissionProbe::foreignWriteACL(path, jobUid);
        bool listed = false;
        for (const auto& folder : exempt) {
            listed = listed || folder == path;
        }
        // Each condition must hold before the group-write bit is hidden. A listed folder with mode
        // 0775, the admin gid and owner root is reported as 0755. Mode 01775 keeps its bit because
        // of the sticky flag, and 0777 because others may write.
        if (adminParent && listed && S_ISDIR(st.st_mode) && (st.st_mode & kOtherWriteOrSticky) == 0 &&
            st.st_gid == adminParent->gid && !facts.foreignWriteACL &&
            (st.st_uid == 0 || st.st_uid == jobUid)) {
            facts.mode &= ~static_cast<std::uint32_t>(FileModeBits::groupWrite);
        }
        return facts;
    };
}

std::string named(std::string_view subject, const std::string& path, std::string_view what) {
    return std::string(subject) + " " + path + " " + std::string(what);
}

std::string notSafe(std::string_view subject, const std::string& finding) {
    return std::string(subject) + "'s path is not safe: " + finding;
}

// The one way out for failures in install and prepareBinDirectory, so both throw the same type.
// The noreturn mark lets callers go on without a return after it.
[[noreturn]] void refuse(std::string text) {
    throw RootHelperShim::InstallError::refused(std::move(text));
}

}  // namespace

// ---- AdminParentDirectory ----

AdminParentDirectory::AdminParentDirectory(std::string pathIn, std::uint32_t gidIn)
    : path(std::move(pathIn)), gid(gidIn) {
    // The size test keeps "/" from becoming empty. Removing the slash matters because appliesTo
    // and exemptFolders add their own before comparing.
    if (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
}

// The initializer of a function-local static runs once even with several threads, and a missing
// group is remembered too, so a group added later is not noticed until the process restarts.
const std::optional<AdminParentDirectory>& AdminParentDirectory::macOSApplications() {
    static const std::optional<AdminParentDirectory> applications =
        []() -> std::optional<AdminParentDirectory> {
        const auto group = AdminGroup::lookup();
        if (!group) {
            return std::nullopt;
        }
        return AdminParentDirectory("/Applications", group->gid);
    }();
    return applications;
}

// ---- RootHelperBundle ----

std::string RootHelperBundle::helperExecutable(const std::string& bundle) {
    std::string executable = bundle;
    // "/X.app" and "/X.app/" give the same result. An empty bundle yields a path starting at the
    // root folder.
    if (executable.empty() || executable.back() != '/') {
        executable += "/";
    }
    return executable + "Contents/MacOS/marnow-helper";
}

std::optional<std::string> RootHelperBundle::registrationProblem(
    const std::optional<std::string>& bundle, const std::optional<AdminParentDirectory>& adminParent) {
    if (!bundle) {
        return "this program does not run from inside an app bundle";
    }
    const std::string executable = helperExecutable(*bundle);
    HelperPeerPolicy policy;
    policy.teamId = std::string(Product::teamId);
    policy.bundleId = std::string(Product::bundleId);
    const std::string requirement = policy.requirement(std::string(Product::helperLabel));
    // Uid 0 stands for the job user here, so in exemptingFacts only a root-owned admin folder can
    // be exempted.
    return executableProblem(executable, "the helper's bundle executable", 0, adminParent,
                             [requirement](const std::string& path) {
                                 return RootHelperShim::signatureProblem(path, requirement);
                             });
}

std::optional<std::string> RootHelperBundle::problem(const std::string& executable, std::uint32_t jobUid,
                                                     const std::optional<AdminParentDirectory>& adminParent,
                                                     const SignatureCheck& signature) {
    return executableProblem(executable, "the helper's bundle executable", jobUid, adminParent, signature);
}

std::optional<std::string> RootHelperBundle::startupProblem(
    const std::string& executable, const std::string& shimSource, std::uint32_t jobUid,
    const std::optional<AdminParentDirectory>& adminParent, const SignatureCheck& signature) {
    if (auto found =
            executableProblem(executable, "the helper's bundle executable", jobUid, adminParent, signature)) {
        return found;
    }
    return executableProblem(shimSource, "the exec shim", jobUid, adminParent, signature);
}

std::optional<std::string> RootHelperBundle::executableProblem(
    const std::string& path, std::string_view subject, std::uint32_t jobUid,
    const std::optional<AdminParentDirectory>& adminParent, const SignatureCheck& signature) {
    if (path.empty() || path.front() != '/') {
        return named(subject, path, "is not an absolute path");
    }
    bool anyPiece = false;
    std::size_t at = 0;
    // Walks the pieces between slashes. "/a/../b" is refused, while the empty piece in "/a//b" is
    // tolerated; a path of nothing but slashes has no piece and is refused after the loop.
    while (at < path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view piece = std::string_view(path).substr(at, end - at);
        if (piece == "." || piece == "..") {
            return named(subject, path, "is not a canonical path");
        }
        anyPiece = anyPiece || !piece.empty();
        at = end + 1;
    }
    if (!anyPiece) {
        return named(subject, path, "is not a canonical path");
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return named(subject, path, "does not exist");
    }
    if (!S_ISREG(st.st_mode)) {
        return named(subject, path, "is not a regular file (a symlink is refused)");
    }
    // One execute bit of the three is enough.
    if ((st.st_mode & kExecuteBits) == 0) {
        return named(subject, path, "is not executable");
    }
    // This check gets the bare path and no admin folder, so the exemption prepared below cannot
    // soften it.
    if (const auto strict = LaunchPermissionProbe::rootStrictProblem({path}, {})) {
        return notSafe(subject, strict->finding());
    }
    std::vector<std::string> exempt = exemptFolders(adminParent, path);
    if (appliesTo(adminParent, path)) {
        if (const auto link = firstSymlinkBelow(*adminParent, path)) {
            return notSafe(subject, *link + " is a symlink");
        }
    }
    // Both forms are judged because the folders above the resolved file may differ from those in
    // the path as written. If resolving fails, only the written path is judged.
    std::vector<std::string> targets{path};
    if (const auto resolved = realPath(path); resolved && *resolved != path) {
        targets.push_back(*resolved);
    }
    if (const auto unsafe = LaunchPermissionPolicy{jobUid}.firstProblem(
            LaunchTargets{targets, {}, {}}, exemptingFacts(adminParent, std::move(exempt), jobUid))) {
        return notSafe(subject, unsafe->finding());
    }
    // An empty function skips this step, and the result then rests on the checks above.
    return signature ? signature(path) : std::nullopt;
}

// ---- RootHelperShim ----

std::string RootHelperShim::prepareBinDirectory(const std::string& directory) {
    struct stat st {};
    std::string folder = directory;
    if (::lstat(directory.c_str(), &st) != 0) {
        int error = errno;
        std::string current = directory;
        std::deque<std::string> missing;
        // Climbs until something exists, collecting the missing names with the topmost first. If
        // only "/a" exists for "/a/b/c", the list becomes b, c and current ends as "/a". An error
        // other than ENOENT ends the climb with a refusal.
        for (;;) {
            if (error != ENOENT || current == "/") {
                refuse("cannot inspect " + current + ": " + errnoText(error));
            }
            missing.push_front(lastComponent(current));
            current = parentFolder(current);
            if (::lstat(current.c_str(), &st) == 0) {
                break;
            }
            error = errno;
        }
        // The ancestor may be a symlink, so the new folders are made below its real location,
        // which is also the path returned.
        const auto resolved = realPath(current);
        if (!resolved) {
            refuse("cannot resolve " + current);
        }
        folder = *resolved;
        for (const auto& component : missing) {
            folder += (folder == "/" ? "" : "/") + component;
            // An entry that appeared since the climb makes mkdir fail and is refused, not adopted.
            // The chmod afterwards is needed because the umask may have taken bits from the mode
            // given to mkdir.
            if (::mkdir(folder.c_str(), kFolderMode) != 0) {
                refuse("cannot create " + folder + ": " + errnoText(errno));
            }
            ::chmod(folder.c_str(), kFolderMode);
        }
    }
    // Read again because st may still describe the ancestor and not the folder just created.
    if (::lstat(folder.c_str(), &st) != 0) {
        refuse("cannot inspect " + folder);
    }
    if (!S_ISDIR(st.st_mode)) {
        refuse(folder + " is not a directory (a symlink is refused)");
    }
    if (st.st_uid != ::geteuid()) {
        refuse(folder + " is owned by uid " + std::to_string(st.st_uid) + ", not by the helper's account");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse(folder + " is group- or other-writable");
    }
    return folder;
}

// The source is read completely into memory before the bin folder is touched, so an unreadable or
// empty source leaves an installed shim as it was.
std::string RootHelperShim::install(const std::string& source, const std::string& binDirectory) {
    std::string bytes;
    {
        const UniqueFd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        const int fd = file.get();
        if (fd < 0) {
            refuse("cannot read the shim at " + source);
        }
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A signal interrupted the read before it delivered data, so it is simply repeated.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                refuse("cannot read the shim at " + source);
            }
            if (n == 0) {
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        if (bytes.empty()) {
            refuse("cannot read the shim at " + source);
        }
    }
    prepareBinDirectory(binDirectory);
    const std::string target = binDirectory + "/" + std::string(installedName);
    ReplaceOptions options;
    options.temporary = TemporaryName::hidden;
    options.mode = kShimMode;
    options.setMode = true;
    options.syncFolder = false;
    const Replaced replaced = replaceFile(bytes, target, options);
    // Only a failure to create the temporary file names that file; the other failures share one
    // text about the installation.
    if (replaced.error && replaced.error->call == FileCall::create) {
        refuse("cannot create " + replaced.temporary + ": " + errnoText(replaced.error->error));
    }
    if (replaced.error) {
        refuse("cannot install the shim: " + errnoText(replaced.error->error));
    }
    return target;
}

// Unlike executableProblem, this takes the path without testing its spelling and applies the
// launch rules with no exemption for an admin folder.
std::optional<std::string> RootHelperShim::problem(const std::string& path, std::uint32_t jobUid,
                                                   std::string_view subject,
                                                   const SignatureCheck& signature) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return named(subject, path, "does not exist");
    }
    if (!S_ISREG(st.st_mode)) {
        return named(subject, path, "is not a regular file (a symlink is refused)");
    }
    if ((st.st_mode & kExecuteBits) == 0) {
        return named(subject, path, "is not executable");
    }
    if (const auto unsafe = LaunchPermissionProbe::checkPaths({path}, jobUid)) {
        return notSafe(subject, unsafe->finding());
    }
    return signature ? signature(path) : std::nullopt;
}

std::optional<std::string> RootHelperShim::signatureProblem(const std::string& path,
                                                            const std::string& requirement) {
    struct stat st {};
    // An empty path is caught before lstat, so errno says nothing about it and ENOENT is reported
    // in its place.
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
        return "the exec shim " + path + " cannot be read (" + std::strerror(path.empty() ? ENOENT : errno) +
               ")";
    }
    const auto subject = CodeIdentity::parseRequirement(requirement);
    if (!subject) {
        return "the shim requirement is malformed";
    }
    // The program is known by its installation: its name, and no one but
    // root (and this process's user) able to change it or a folder above it.
    if (const auto problem = InstalledCode::identityProblem(path, subject->identifier, subject->teamId,
                                                            static_cast<std::uint32_t>(::geteuid()))) {
        return "the exec shim " + path + " is not the installed one (" + *problem + ")";
    }
    return std::nullopt;
}

// The outer function owns the requirement, so it can outlive this call. The inner one borrows it
// by reference, which holds because problem runs it before returning.
SignatureCheck RootHelperShim::systemCheck(std::string requirement, std::uint32_t jobUid) {
    return [requirement = std::move(requirement), jobUid](const std::string& path) {
        return problem(path, jobUid, "the exec shim",
                       [&requirement](const std::string& p) { return signatureProblem(p, requirement); });
    };
}

}  // namespace marnow
