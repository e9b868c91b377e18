/*
 * Reads a script into a snapshot and later replaces the file with edited text, provided it is
 * still the file that was read. The identity from read() goes into save(), which opens the parent
 * folder once and does its later steps on the script relative to that descriptor. save() applies
 * the path policy to the given text and again to the real locations, checks the folders and the
 * file, runs the syntax check, and then renames a finished copy over the original. Problems leave
 * read() and save() as a thrown Failure, while folderRefusal() returns its answer. checkSyntax()
 * shares the syntax check with save().
 */
#include "MarnowPlatform/safety/ScriptFile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "MarnowPlatform/fs/ReadFile.hpp"
#include "MarnowPlatform/fs/StatIdentity.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/linux/PosixACL.hpp"
#include "MarnowPlatform/safety/FileFactsReader.hpp"
#include "MarnowPlatform/util/UUID.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "core/safety/LaunchPermissionPolicy.hpp"
#include "core/safety/TrustedChecker.hpp"
#include "core/text/PathComponents.hpp"
#include "core/text/UTF8.hpp"

namespace marnow {

namespace {

std::string errorText(int error) {
    return std::strerror(error);  // NOLINT(concurrency-mt-unsafe)
}

using Failure = ScriptFile::Failure;

// Being noreturn, it can end a function that must return a value, as in openParentFolder(), and it
// keeps the switch cases in read() from running into each other.
[[noreturn]] void fail(Failure::Case value) {
    throw Failure(std::move(value));
}

// The visitor needs an overload for each alternative of Case; adding an alternative without one
// stops the build here.
std::string failureMessage(const Failure::Case& value) {
    struct Visitor {
        std::string operator()(const Failure::NotFound& f) const { return f.path + " does not exist"; }
        std::string operator()(const Failure::Symlink& f) const {
            return SaveRefusal::symlink(f.target).message();
        }
        std::string operator()(const Failure::NotRegular& f) const {
            return f.path + " is not a regular file";
        }
        std::string operator()(const Failure::TooLarge& f) const {
            return "the script has " + std::to_string(f.bytes) + " bytes, more than the editor's limit of " +
                   std::to_string(ScriptFile::maxBytes);
        }
        std::string operator()(const Failure::Refused& f) const { return f.refusal.message(); }
        std::string operator()(const Failure::Changed& f) const { return f.message; }
        std::string operator()(const Failure::SyntaxError& f) const { return f.line; }
        std::string operator()(const Failure::CheckUnavailable& f) const { return f.message; }
        std::string operator()(const Failure::IO& f) const { return f.message; }
        std::string operator()(const Failure::NotUTF8&) const { return "the file is not valid UTF-8 text"; }
    };
    return std::visit(Visitor{}, value);
}

// Makes path bytes fit for messages and policy checks. U8_NEXT moves "at" past one sequence and
// sets c negative if it is malformed; that sequence becomes U+FFFD and well-formed ones are copied
// unchanged. The three bytes 'a', 0xFF, 'b' come out as five, since U+FFFD takes three.
std::string lossyUTF8(const std::string& bytes) {
    std::string out;
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t at = 0;
    while (at < length) {
        const std::int32_t start = at;
        UChar32 c = 0;
        U8_NEXT(bytes.data(), at, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
        }
    }
    return out;
}

FileIdentity identityOf(const struct stat& st, const std::string& bytes) {
    return statIdentity(st, LedgerHash::sha256Hex(bytes));
}

// Device and inode catch a file replaced by a rename, even one of equal size; size and
// modification time, down to the nanosecond, catch a rewrite in place.
bool sameStat(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Given a null buffer, realpath allocates the result, so it is copied and then freed here. The
// result is empty when a component is missing or cannot be resolved.
std::optional<std::string> realpathOf(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string out(resolved);
    std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

// The real path of an open descriptor (Linux's stand-in for F_GETPATH).
std::string descriptorPath(int fd, const std::string& pathText) {
    // Asking the kernel about the descriptor gives the place of what was really opened, even if
    // the path text has come to lead elsewhere since.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[4097] = {};
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    // readlink cuts a long result without saying so. At most 4096 bytes are asked for, so a result
    // of exactly 4096 may be cut and is refused; 4095 is the longest accepted.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer - 1) {
        const int error = n < 0 ? errno : ENAMETOOLONG;
        fail(Failure::IO{"cannot find where " + pathText + " really is: " + errorText(error)});
    }
    return lossyUTF8(std::string(buffer, static_cast<std::size_t>(n)));
}

// Whether one POSIX ACL lets anyone but the user write, add or delete.
// Unreadable ACL data is an error (the caller refuses the save).
bool aclAllowsOthers(const PosixACLReadResult& result, const std::string& pathText) {
    // Without an ACL only the mode bits count, and checkFolderChain() tests those itself.
    if (std::holds_alternative<PosixACLAbsent>(result)) {
        return false;
    }
    if (const auto* failed = std::get_if<PosixACLFailure>(&result)) {
        fail(Failure::IO{"cannot read the ACL of " + pathText + ": " + failed->reason});
    }
    for (const PosixACLEntry& entry : std::get<PosixACLData>(result).namedWriteEntries()) {
        // An entry naming the current user gives nobody else access. Running as uid 1000, an entry
        // for user 1000 is passed over, while one for user 1001 or for a named group makes the
        // answer true.
        if (entry.tag == PosixACLTag::user && entry.id == ::getuid()) {
            continue;
        }
        return true;
    }
    return false;
}

// The default ACL counts as well, because files and folders created inside inherit it.
bool folderACLAllowsOthers(int fd, const std::string& pathText) {
    return aclAllowsOthers(PosixACL::readDescriptor(fd, PosixACLKind::access), pathText) ||
           aclAllowsOthers(PosixACL::readDescriptor(fd, PosixACLKind::defaultACL), pathText);
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped: if 4 of 10
// bytes are taken, the next call offers 6 from offset 4. An interrupted call is repeated with
// nothing counted.
void writeAll(int fd, const std::string& bytes, const std::string& name) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(Failure::IO{"cannot write " + name + ": " + errorText(errno)});
        }
        done += static_cast<std::size_t>(n);
    }
}

// The names of a descriptor's extended attributes; nothing when the file
// system has none.
std::optional<std::vector<std::string>> attributeNames(int fd, int& error) {
    std::string buffer(1024, '\0');
    for (;;) {
        const ssize_t n = ::flistxattr(fd, buffer.data(), buffer.size());
        if (n >= 0) {
            buffer.resize(static_cast<std::size_t>(n));
            break;
        }
        // The list did not fit. The size is asked for and 256 bytes are added, since attributes
        // may be added before the next try: a size of 3000 gives a buffer of 3256. The loop tries
        // again if even that is too small.
        if (errno == ERANGE) {
            const ssize_t size = ::flistxattr(fd, nullptr, 0);
            if (size < 0) {
                error = errno;
                return std::nullopt;
            }
            buffer.assign(static_cast<std::size_t>(size) + 256, '\0');
            continue;
        }
        error = errno;
        return std::nullopt;
    }
    std::vector<std::string> names;
    std::size_t start = 0;
    // The kernel returns names that each end in a zero byte. For "user.a" and "user.b" the buffer
    // holds 14 bytes: the first name ends at 6, the second starts at 7 and ends at 13, and start
    // then reaches 14 and the loop stops.
    while (start < buffer.size()) {
        const std::size_t end = buffer.find('\0', start);
        const std::size_t stop = end == std::string::npos ? buffer.size() : end;
        if (stop > start) {
            names.push_back(buffer.substr(start, stop - start));
        }
        start = stop + 1;
    }
    return names;
}

// Linux's stand-in for fcopyfile(ACL | XATTR): the copy gets exactly the
// original's extended attributes (its POSIX ACL is one), and loses any it
// inherited that the original lacks (a default ACL of the folder).
void copyExtendedAttributes(int from, int to, const std::string& name) {
    int error = 0;
    const auto names = attributeNames(from, error);
    if (!names) {
        // A file system without extended attributes has nothing to copy, so this is no reason to
        // stop the save.
        if (error == ENOTSUP || error == EOPNOTSUPP) {
            return;
        }
        fail(Failure::IO{"cannot copy the attributes to " + name + ": " + errorText(error)});
    }
    for (const std::string& attribute : *names) {
        const ssize_t size = ::fgetxattr(from, attribute.c_str(), nullptr, 0);
        std::string value(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
        // A failed size query is carried on as -1, so the branch below handles a failure of any of
        // the three calls, with errno still telling why.
        const ssize_t got = size < 0 ? -1 : ::fgetxattr(from, attribute.c_str(), value.data(), value.size());
        if (got < 0 ||
            ::fsetxattr(to, attribute.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0) {
            // The target cannot hold this attribute; it is left out and the others are still
            // copied. Other errors stop the save.
            if (errno == ENOTSUP || errno == EOPNOTSUPP) {
                continue;
            }
            fail(Failure::IO{"cannot copy the attributes to " + name + ": " + errorText(errno)});
        }
    }
    // Second pass, over what the copy has now. If the original has user.a and the copy lists
    // user.a and system.posix_acl_access, the latter came from the folder and is removed.
    int copyError = 0;
    if (const auto inherited = attributeNames(to, copyError)) {
        const std::set<std::string> kept(names->begin(), names->end());
        for (const std::string& attribute : *inherited) {
            if (!kept.contains(attribute) && ::fremovexattr(to, attribute.c_str()) != 0) {
                fail(Failure::IO{"cannot copy the attributes to " + name + ": " + errorText(errno)});
            }
        }
    }
}

std::string temporaryFolderBase() {
    const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    // Only an absolute TMPDIR is used; an unset, empty or relative one gives "/tmp". The slash
    // added below lets callers append a name directly, so "/var/tmp" becomes "/var/tmp/".
    std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    if (base.back() != '/') {
        base += '/';
    }
    return base;
}

std::string makeTemporaryFolder(const std::string& prefix) {
    // mkdtemp needs the six X at the end and overwrites them in place, so after the call pattern
    // holds the real folder name. The folder is created with mode 0700, open to this user alone.
    std::string pattern = temporaryFolderBase() + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail(Failure::IO{"cannot create a temporary folder: " + errorText(errno)});
    }
    return pattern;
}

// Deletes as much as it can and reports nothing, which suits its use in a destructor in
// runSyntaxCheck(). lstat makes a symbolic link count as the link itself: it is unlinked, and what
// it points to is left alone.
void removeTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (DIR* dir = ::opendir(path.c_str())) {
            // The names are gathered and the folder closed before anything is deleted, so the
            // listing is not disturbed by the deletions and one folder is open at a time however
            // deep the tree is.
            std::vector<std::string> names;
            while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    names.push_back(name);
                }
            }
            ::closedir(dir);
            for (const std::string& name : names) {
                removeTree(path + "/" + name);
            }
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// Root owns it, and neither it nor a folder above it lets anyone else write.
bool rootOwnedAndClosed(const std::string& realPath) {
    // Expects a path with its links already resolved, as findTrustedChecker() passes it. An answer
    // without a problem counts as true.
    return !LaunchPermissionPolicy{0}.firstProblem(LaunchTargets{{realPath}, {}, {}},
                                                   FileFactsReader::forJob(0));
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // The type test is needed because access with X_OK also succeeds on a folder that may be
    // searched.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// The message is built from value_, not from the parameter, which has been moved from by then.
// This needs value_ to be declared before message_, since members are initialized in declaration
// order.
Failure::Failure(Case value) : value_(std::move(value)), message_(failureMessage(value_)) {}

const std::vector<std::string>& ScriptFile::defaultGitCandidates() {
    static const std::vector<std::string> candidates{
        "/opt/homebrew/bin/git", "/usr/local/bin/git", "/Library/Developer/CommandLineTools/usr/bin/git",
        "/Applications/Xcode.app/Contents/Developer/usr/bin/git", "/usr/bin/git"};
    return candidates;
}

// The callbacks may be empty: save() passes over an empty hook, and without trusts no checker is
// accepted, so texts go unchecked. The policy is kept as given and its folders are resolved anew
// at each use.
ScriptFile::ScriptFile(ScriptPolicy policy, double checkTimeout, std::vector<std::string> gitCandidates,
                       std::map<ScriptKind, std::vector<std::string>> checkers, Trusts trusts,
                       Hook beforeRename, Hook beforeOpen, Hook afterParentOpen, Hook afterRename)
    : policy_(std::move(policy)),
      checkTimeout_(checkTimeout),
      gitCandidates_(std::move(gitCandidates)),
      checkers_(std::move(checkers)),
      trusts_(std::move(trusts)),
      beforeRename_(std::move(beforeRename)),
      beforeOpen_(std::move(beforeOpen)),
      afterParentOpen_(std::move(afterParentOpen)),
      afterRename_(std::move(afterRename)),
      log_(makeModuleLogger("scriptfile")) {}

// Empty means that the path is not a link, or that it is one whose text could not be read. A path
// that does not exist or cannot be inspected throws instead.
std::optional<std::string> ScriptFile::symlinkTarget(const std::string& path) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            fail(Failure::NotFound{path});
        }
        fail(Failure::IO{"cannot inspect " + path + ": " + errorText(errno)});
    }
    if (!S_ISLNK(st.st_mode)) {
        return std::nullopt;
    }
    // For a link that leads somewhere this is the final real path. A dangling link cannot be
    // resolved, so the text stored in it is returned below, which may be relative.
    if (auto resolved = realpathOf(path)) {
        return resolved;
    }
    char buffer[1025] = {};
    const ssize_t n = ::readlink(path.c_str(), buffer, 1024);
    if (n < 1) {
        return std::nullopt;
    }
    return lossyUTF8(std::string(buffer, static_cast<std::size_t>(n)));
}

namespace {

// Used while a Symlink failure is being put together. A problem in finding the target must not
// replace the failure being reported, so it only leaves the target out.
std::optional<std::string> targetOrNothing(const ScriptFile& file, const std::string& path) {
    try {
        return file.symlinkTarget(path);
    } catch (const Failure&) {
        return std::nullopt;
    }
}

}  // namespace

// Bytes, identity and mode come from one readRegularFile() result, so they describe the same
// opened file. Its errors are sorted into Failure cases first, and a Snapshot is built after the
// text has passed the UTF-8 check.
ScriptFile::Snapshot ScriptFile::read(const std::string& path) const {
    // A device node or FIFO is refused before it is opened: opening one can
    // act (a watchdog starts counting, a tape rewinds) even without reading.
    // The check after opening stays, for a path swapped in between.
    struct stat before {};
    // A failed lstat and a symbolic link are let through on purpose: the read below meets them
    // again, and its error is turned into NotFound, Symlink or IO.
    if (::lstat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode) && !S_ISLNK(before.st_mode)) {
        fail(Failure::NotRegular{path});
    }
    FileRead file = readRegularFile(path, static_cast<std::size_t>(maxBytes), Links::refuse);
    const struct stat& st = file.info;
    if (file.error) {
        const FileError& error = *file.error;
        // The first two cases throw. Only a system error gets past the switch, to be sorted by the
        // call that failed.
        switch (error.problem) {
            case FileProblem::notRegularFile:
                fail(Failure::NotRegular{path});
            case FileProblem::overCap:
                // The size the file claims, or what was read of one that grew.
                fail(Failure::TooLarge{std::max(static_cast<std::int64_t>(st.st_size),
                                                static_cast<std::int64_t>(file.bytes.size()))});
            case FileProblem::system:
                break;
        }
        if (error.call == FileCall::open) {
            if (error.error == ENOENT || error.error == ENOTDIR) {
                fail(Failure::NotFound{path});
            }
            // ELOOP is how an open that refuses links reports one in the last component.
            if (error.error == ELOOP) {
                fail(Failure::Symlink{targetOrNothing(*this, path)});
            }
            fail(Failure::IO{"cannot open " + path + ": " + errorText(error.error)});
        }
        if (error.call == FileCall::fstat) {
            fail(Failure::IO{"cannot inspect " + path});
        }
        fail(Failure::IO{"cannot read " + path + ": " + errorText(error.error)});
    }
    std::string bytes = std::move(file.bytes);
    // Malformed text is refused and not repaired as lossyUTF8() does for paths, so snapshot.text
    // holds exactly the bytes that the digest was made from.
    if (!isWellFormedUTF8(bytes)) {
        fail(Failure::NotUTF8{});
    }
    Snapshot snapshot;
    snapshot.path = path;
    snapshot.identity = identityOf(st, bytes);
    snapshot.text = std::move(bytes);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type:
    // 0100755 becomes 0755.
    snapshot.mode = static_cast<std::uint16_t>(st.st_mode & 07777);
    return snapshot;
}

// Paths obtained from descriptors have their links resolved, so the policy's folders must be in
// the same form to compare. If home is "/home/u" and that is a link to "/data/u", a real path
// under "/data/u" would otherwise not seem to lie in home. A folder that cannot be resolved keeps
// its text.
ScriptPolicy ScriptFile::resolvedPolicy() const {
    std::vector<std::string> protectedDirs;
    for (const std::string& folder : policy_.protectedDirs()) {
        protectedDirs.push_back(realpathOf(folder).value_or(folder));
    }
    return ScriptPolicy(realpathOf(policy_.home()).value_or(policy_.home()), std::move(protectedDirs));
}

// Tells ahead of a save whether the folder would stand in its way, returning the refusal where
// save() throws it. A parent that is itself a link is refused outright; if a link lies higher up,
// the real path is put to the policy.
std::optional<SaveRefusal> ScriptFile::folderRefusal(const std::string& path) const {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    // "/home/u/bin/a.sh" splits into "/home/u/bin" and "a.sh". For "/a.sh" the slash is at 0 and
    // the folder would come out empty, so "/" is used.
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    const std::optional<std::string> real = realpathOf(folder);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        return SaveRefusal::unsafeFolder(
            folder, real ? "is a symlink to " + *real + "; name the script by its real path, " + *real + "/" +
                               name + ", to edit it here"
                         : "is a symlink; name the script by its real path to edit it here");
    }
    // If the folder resolves to its own text, no link is involved and there is nothing to add to a
    // verdict on the path as written.
    if (!real || *real == folder) {
        return std::nullopt;
    }
    const SaveVerdict verdict = resolvedPolicy().saveVerdict(*real + "/" + name);
    if (const SaveRefusal* refusal = verdict.refusal()) {
        return *refusal;
    }
    return std::nullopt;
}

int ScriptFile::openParentFolder(const std::string& folder, const std::string& name,
                                 const std::string& path) const {
    // O_NOFOLLOW looks at the last component only; links higher up are followed, which is why
    // save() judges the real path of this descriptor afterwards. The caller owns the descriptor
    // and must close it.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        return fd;
    }
    const int error = errno;
    struct stat st {};
    // With O_DIRECTORY, Linux reports a link in the last place as ENOTDIR, the same as for a plain
    // file. Only lstat tells them apart, and it must come before the ENOTDIR test below, or a link
    // would be reported as not found.
    const bool isLink = (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) || error == ELOOP;
    if (isLink) {
        if (auto real = realpathOf(folder)) {
            // If the policy forbids the real location, that refusal is reported, as advice to save
            // through the real path would only lead to it.
            const SaveVerdict verdict = resolvedPolicy().saveVerdict(*real + "/" + name);
            if (const SaveRefusal* refusal = verdict.refusal()) {
                fail(Failure::Refused{*refusal});
            }
        }
        fail(Failure::Refused{SaveRefusal::unsafeFolder(folder, "is a symlink; save through its real path")});
    }
    if (error == ENOENT || error == ENOTDIR) {
        fail(Failure::NotFound{path});
    }
    fail(Failure::IO{"cannot open the folder " + folder + ": " + errorText(error)});
}

// Checks the folders between home and realFolder by path and realFolder itself by its descriptor.
// realFolder must be a resolved path under home, because the home part is cut off by length alone.
void ScriptFile::checkFolderChain(const std::string& realFolder, int folderFd) const {
    const ScriptPolicy resolved = resolvedPolicy();
    const std::string& home = resolved.home();
    std::vector<std::string> intermediate;
    if (home.size() < realFolder.size()) {
        const std::string rest = realFolder.substr(home.size());
        std::vector<std::string_view> pieces = pathComponents(rest);
        // realFolder is dropped from the list since its descriptor is checked at the end. With
        // home "/home/u" and realFolder "/home/u/a/b", the pieces are a and b, and the list holds
        // just "/home/u/a".
        if (!pieces.empty()) {
            pieces.pop_back();
        }
        std::string current = home;
        for (const std::string_view piece : pieces) {
            current += '/';
            current += piece;
            intermediate.push_back(current);
        }
    }
    struct Identity {
        std::string path;
        dev_t device;
        ino_t inode;
    };
    // Device and inode recognize a protected folder reached under another name, such as a bind
    // mount, which comparing paths would miss. A protected folder that does not exist has no inode
    // to compare and is left out.
    std::vector<Identity> protectedFolders;
    for (const std::string& folder : resolved.protectedFolderPaths()) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) {
            protectedFolders.push_back({folder, st.st_dev, st.st_ino});
        }
    }
    const uid_t me = ::getuid();
    auto judge = [&](const std::string& folder, const struct stat& st) {
        if (st.st_uid != me) {
            fail(Failure::Refused{SaveRefusal::unsafeFolder(
                folder, "is not owned by you; save a script that lives in a folder of your own")});
        }
        // The same test as for path elements in RootOwnedPath: whoever can write to a folder can
        // replace what is in it. 0775 & 022 is 020 and is refused; 0755 passes.
        if ((st.st_mode & 022) != 0) {
            fail(Failure::Refused{SaveRefusal::unsafeFolder(
                folder, "is writable by group or others; run chmod go-w " + folder)});
        }
        // The same folder under the same folded name is no alias and is left to the path policy.
        // Only a different name for a protected folder is refused here.
        for (const Identity& identity : protectedFolders) {
            if (identity.device == st.st_dev && identity.inode == st.st_ino &&
                ScriptPolicy::fold(identity.path) != ScriptPolicy::fold(folder)) {
                fail(Failure::Refused{SaveRefusal::protectedAlias(identity.path)});
            }
        }
    };
    const std::string aclWhy =
        "has an ACL entry that lets another user write, add or delete; run setfacl -b ";
    for (const std::string& folder : intermediate) {
        struct stat st {};
        // lstat, so that a link put in place of a folder is judged as the link and not as its
        // target.
        if (::lstat(folder.c_str(), &st) != 0) {
            fail(Failure::IO{"cannot inspect " + folder + ": " + errorText(errno)});
        }
        judge(folder, st);
        // Only folders can have a default ACL, so it is read for those alone.
        const bool others = aclAllowsOthers(PosixACL::readLink(folder, PosixACLKind::access), folder) ||
                            (S_ISDIR(st.st_mode) &&
                             aclAllowsOthers(PosixACL::readLink(folder, PosixACLKind::defaultACL), folder));
        if (others) {
            fail(Failure::Refused{SaveRefusal::unsafeFolder(folder, aclWhy + folder)});
        }
    }
    struct stat st {};
    // Goes through the descriptor that save() later uses to create and rename the copy, so what is
    // judged is the very folder that will be written to.
    if (::fstat(folderFd, &st) != 0) {
        fail(Failure::IO{"cannot inspect " + realFolder});
    }
    judge(realFolder, st);
    if (folderACLAllowsOthers(folderFd, realFolder)) {
        fail(Failure::Refused{SaveRefusal::unsafeFolder(realFolder, aclWhy + realFolder)});
    }
}

void ScriptFile::checkFileLinks(const struct stat& file) const {
    for (const std::string& protectedFile : resolvedPolicy().protectedFilePaths()) {
        struct stat st {};
        // stat follows links, so a protected name that is itself a link is compared by the file it
        // leads to. This test comes before the link count to name the protected file in the
        // refusal.
        if (::stat(protectedFile.c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) {
            fail(Failure::Refused{SaveRefusal::protectedAlias(protectedFile)});
        }
    }
    // The save renames a new file over one name. Any other hard link would stay on the old inode
    // with the old text, so the two names would part without notice.
    if (file.st_nlink > 1) {
        fail(Failure::Refused{SaveRefusal::hardLinked(static_cast<std::int64_t>(file.st_nlink))});
    }
}

// "expected" is the identity from the read() that the edit began with, or from the SaveResult of
// the save before. The order of steps matters: nothing is created in the script's folder until the
// policy, folder, file and syntax checks have passed.
ScriptFile::SaveResult ScriptFile::save(const std::string& text, const std::string& path,
                                        const FileIdentity& expected,
                                        const ScriptInterpreter& interpreter) const {
    const std::string& bytes = text;
    // The same limit that read() applies, so a text that is saved can be opened again.
    if (static_cast<std::int64_t>(bytes.size()) > maxBytes) {
        fail(Failure::TooLarge{static_cast<std::int64_t>(bytes.size())});
    }
    // This verdict goes by the path as written, before the disk is touched. The later ones go by
    // the real path of the opened folder and of the opened file, which catches links on the way.
    if (const SaveRefusal* refusal = policy_.saveVerdict(path).refusal()) {
        fail(Failure::Refused{*refusal});
    }
    if (beforeOpen_) {
        beforeOpen_();
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    // From here on the folder is reached through this descriptor. Renaming it or putting another
    // in its place does not redirect the steps that follow.
    UniqueFd folderFd(openParentFolder(folder, name, path));
    const std::string realFolder = descriptorPath(folderFd.get(), folder);
    if (const SaveRefusal* refusal = resolvedPolicy().saveVerdict(realFolder + "/" + name).refusal()) {
        fail(Failure::Refused{*refusal});
    }
    checkFolderChain(realFolder, folderFd.get());
    if (afterParentOpen_) {
        afterParentOpen_();
    }

    struct stat linkStat {};
    if (::fstatat(folderFd.get(), name.c_str(), &linkStat, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            fail(Failure::NotFound{path});
        }
        fail(Failure::IO{"cannot inspect " + path + ": " + errorText(errno)});
    }
    if (S_ISLNK(linkStat.st_mode)) {
        fail(Failure::Symlink{targetOrNothing(*this, path)});
    }
    // O_NOFOLLOW refuses a link that took the file's place after the check above. O_NONBLOCK keeps
    // the open from hanging on a FIFO put there, which the type test on the descriptor then
    // refuses.
    UniqueFd fileFd(::openat(folderFd.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fileFd.get() < 0) {
        if (errno == ENOENT) {
            fail(Failure::NotFound{path});
        }
        if (errno == ELOOP) {
            fail(Failure::Symlink{targetOrNothing(*this, path)});
        }
        fail(Failure::IO{"cannot open " + path + ": " + errorText(errno)});
    }
    struct stat before {};
    if (::fstat(fileFd.get(), &before) != 0) {
        fail(Failure::IO{"cannot inspect " + path});
    }
    if (!S_ISREG(before.st_mode)) {
        fail(Failure::NotRegular{path});
    }
    if (const SaveRefusal* refusal =
            resolvedPolicy().saveVerdict(descriptorPath(fileFd.get(), path)).refusal()) {
        fail(Failure::Refused{*refusal});
    }
    checkFileLinks(before);
    // The contents are not read again here; the identity compared comes from fstat on the open
    // descriptor.
    if (!identityOf(before, "").sameFile(expected)) {
        fail(Failure::Changed{
            path +
            " changed since it was read (another program or a second editor wrote it); nothing "
            "was written"});
    }
    // The copy that replaces the file belongs to the current user, and only its group is carried
    // over. Saving someone else's file would therefore change its owner.
    if (before.st_uid != ::getuid()) {
        fail(Failure::IO{path + " is not owned by you; nothing was written"});
    }
    // Runs before the copy is created, so a syntax error or a checker that cannot run leaves the
    // folder untouched. The result goes back to the caller, who learns from it if the text was
    // saved unchecked.
    CheckResult check = runSyntaxCheck(bytes, interpreter, path);

    // The copy lies in the same folder because a rename cannot cross file systems. "a.sh" gives
    // ".a.sh." followed by a random UUID and ".tmp".
    const std::string temporary = "." + name + "." + UUID::random().string() + ".tmp";
    // O_EXCL makes the open fail rather than reuse an existing file. Mode 0600 keeps others from
    // reading the text until the original's mode is set below.
    UniqueFd copy(::openat(folderFd.get(), temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (copy.get() < 0) {
        fail(Failure::IO{"cannot create " + realFolder + "/" + temporary + ": " + errorText(errno)});
    }
    // Whatever is thrown in this block, by a hook as well, removes the copy before it goes on to
    // the caller, and the original stays as it was.
    try {
        writeAll(copy.get(), bytes, temporary);
        copyExtendedAttributes(fileFd.get(), copy.get(), temporary);
        struct stat copyStat {};
        if (::fstat(copy.get(), &copyStat) != 0) {
            fail(Failure::IO{"cannot inspect " + temporary});
        }
        // A new file takes its group from the process or from a setgid folder, which may differ
        // from the original's. The uid of -1 leaves the owner alone.
        if (copyStat.st_gid != before.st_gid &&
            ::fchown(copy.get(), static_cast<uid_t>(-1), before.st_gid) != 0) {
            fail(Failure::IO{"cannot keep the group of the original on " + temporary + ": " +
                             errorText(errno)});
        }
        // Must follow both the ACL copy and the change of group: setting an ACL can alter the mode
        // bits, and chown may clear setuid and setgid.
        if (::fchmod(copy.get(), before.st_mode & 07777) != 0) {
            fail(Failure::IO{"cannot set the mode of " + temporary + ": " + errorText(errno)});
        }
        // The data must be on disk before the rename, or a crash could leave the script's name on
        // an incomplete file. The fsync of the folder after the rename does the same for the new
        // name.
        if (::fsync(copy.get()) != 0) {
            fail(Failure::IO{"cannot sync " + temporary + ": " + errorText(errno)});
        }
        if (beforeRename_) {
            beforeRename_();
        }
        // The syntax check may have run for a while, so the name is looked up once more. It must
        // still lead to the inode, size and time seen before, or another program's change would be
        // overwritten.
        struct stat now {};
        if (::fstatat(folderFd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            fail(Failure::Changed{path + " was removed while you edited it; nothing was written"});
        }
        if (!sameStat(now, before)) {
            fail(Failure::Changed{path + " changed while it was being saved; nothing was written"});
        }
        // The rename swaps the file in one step: a reader opening the name gets the whole old text
        // or the whole new one.
        if (::renameat(folderFd.get(), temporary.c_str(), folderFd.get(), name.c_str()) != 0) {
            fail(Failure::IO{"cannot replace " + path + ": " + errorText(errno)});
        }
    } catch (...) {
        ::unlinkat(folderFd.get(), temporary.c_str(), 0);
        throw;
    }
    ::fsync(folderFd.get());
    if (afterRename_) {
        afterRename_();
    }
    log_.info("script.saved", {{"path", path}, {"bytes", std::to_string(bytes.size())}});
    // The text is in place from here on; a file that cannot be examined now
    // only leaves its identity unknown.
    struct stat after {};
    // Throwing here would tell the caller that the save failed although the new text is in place,
    // so the result is returned with an empty identity and false.
    if (::fstatat(folderFd.get(), name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0) {
        log_.error("script.saved.unexamined", {{"path", path}, {"error", errorText(errno)}});
        return SaveResult{FileIdentity{}, std::move(check), false};
    }
    // The rename put a new inode under the name, so the identity passed to save() no longer fits.
    // The caller needs this one for the next save.
    return SaveResult{identityOf(after, bytes), std::move(check)};
}

// Returns the real path of the first candidate that passes, so the order of the list is the order
// of preference. Empty means that the kind has no candidates or that none passed.
std::optional<std::string> ScriptFile::findTrustedChecker(ScriptKind kind) const {
    const auto entry = checkers_.find(kind);
    if (entry == checkers_.end()) {
        return std::nullopt;
    }
    for (const std::string& candidate : entry->second) {
        const auto real = realpathOf(candidate);
        if (!real) {
            continue;
        }
        // The tests are made on the resolved path, which is also the one returned, so the file
        // examined is the one that will be run and not a link to it.
        if (trusts_ && trusts_(kind, *real) && isExecutableFile(*real) && rootOwnedAndClosed(*real)) {
            return real;
        }
    }
    return std::nullopt;
}

// The same check as in save(), without writing to the script; displayPath serves only for the text
// of a syntax error.
ScriptFile::CheckResult ScriptFile::checkSyntax(const std::string& text, const ScriptInterpreter& interpreter,
                                                const std::string& displayPath) const {
    return runSyntaxCheck(text, interpreter, displayPath);
}

// Has three kinds of outcome. A missing checker gives a notChecked result, with which save() goes
// on; a checker that cannot finish throws CheckUnavailable, and one that rejects the text throws
// SyntaxError, and both of these stop the save.
ScriptFile::CheckResult ScriptFile::runSyntaxCheck(const std::string& bytes,
                                                   const ScriptInterpreter& interpreter,
                                                   const std::string& displayPath) const {
    const std::optional<std::string> checker = findTrustedChecker(interpreter.kind);
    const std::string folder = makeTemporaryFolder("mn-syntax");
    // Removes the folder on every way out, thrown failures included. It holds a reference, so
    // folder must be declared before it in order to outlive it.
    struct Cleanup {
        const std::string& folder;
        ~Cleanup() { removeTree(folder); }
    } cleanup{folder};

    const std::string kindName(rawValue(interpreter.kind));
    const std::string checked = folder + (interpreter.kind == ScriptKind::python ? "/script.py" : "/script");
    const SyntaxCheck check = interpreter.syntaxCheck(checked, folder + "/pycache", checker);
    const SyntaxCheck::Command* command = check.ifCommand();
    if (command == nullptr) {
        const auto entry = checkers_.find(interpreter.kind);
        // Tells two cases apart for the user: candidates are listed for this kind but none was
        // accepted, or there is no check to run. The first message names the paths that were
        // tried.
        if (!checker && entry != checkers_.end()) {
            std::string looked;
            for (const std::string& candidate : entry->second) {
                looked += (looked.empty() ? "" : ", ") + candidate;
            }
            return CheckResult::notChecked("no trusted syntax checker for " + kindName +
                                           " is installed (looked for " + looked +
                                           "); the text was saved unchecked");
        }
        return CheckResult::notChecked("there is no syntax check for " + kindName +
                                       "; the text was saved unchecked");
    }
    {
        // The braces around this block close the file before the checker starts.
        UniqueFd out(::open(checked.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0) {
            fail(Failure::IO{"cannot write the temporary copy to check"});
        }
        try {
            writeAll(out.get(), bytes, checked);
        } catch (const Failure&) {
            // The message from writeAll() names the temporary path, which means nothing to the
            // user, so a plainer one takes its place.
            fail(Failure::IO{"cannot write the temporary copy to check"});
        }
    }
    // C.UTF-8 rather than en_US.UTF-8: glibc always has it, while a missing
    // en_US locale makes bash print a setlocale warning as its first line.
    std::map<std::string, std::string> environment{
        {"PATH", "/usr/bin:/bin"}, {"HOME", folder}, {"LC_ALL", "C.UTF-8"}, {"TMPDIR", folder}};
    // The map is built from scratch and takes nothing from this process's environment. Entries of
    // the command win over those above, so a command that brings its own PATH replaces
    // "/usr/bin:/bin". HOME and TMPDIR lead into the temporary folder, so what the checker leaves
    // there is deleted with it.
    for (const auto& [key, value] : command->environment) {
        environment[key] = value;
    }
    const BoundedRun run =
        runBounded(command->executable, command->arguments, environment, folder, checkTimeout_);
    // These three tests come before the status, because a run that did not start or was cut short
    // says nothing about the script and must not be reported as a syntax error.
    if (run.launchError) {
        fail(Failure::CheckUnavailable{"cannot run the syntax check (" + *run.launchError +
                                       "); nothing was written"});
    }
    if (run.outputTooLarge) {
        fail(Failure::CheckUnavailable{"the syntax check printed too much output (more than " +
                                       std::to_string(BoundedRun::outputCap / 1024) +
                                       " KiB) and was stopped; nothing was written"});
    }
    if (run.timedOut) {
        // Rounded up to whole seconds for the message: a limit of 2.5 is shown as 3 s.
        fail(Failure::CheckUnavailable{"the syntax check timed out after " +
                                       std::to_string(static_cast<long long>(std::ceil(checkTimeout_))) +
                                       " s; nothing was written"});
    }
    if (run.status != 0) {
        // The checker saw only the temporary file, so both its path and the user's own path are
        // passed along for the error line.
        fail(Failure::SyntaxError{
            SyntaxCheck::firstErrorLine(interpreter.kind, run.output, checked, displayPath)});
    }
    return CheckResult::passed(command->executable);
}

}  // namespace marnow
