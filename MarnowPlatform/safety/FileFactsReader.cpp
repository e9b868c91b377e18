#include "MarnowPlatform/safety/FileFactsReader.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "MarnowPlatform/fs/VolumeCalls.hpp"
#include "MarnowPlatform/linux/PosixACL.hpp"

namespace marnow {

namespace {

// One ACL of the path judged: a description, or nothing.
std::optional<std::string> judgeACL(const std::string& path, std::uint32_t jobUid, PosixACLKind kind) {
    const PosixACLReadResult result = PosixACL::readLink(path, kind);
    if (std::holds_alternative<PosixACLAbsent>(result)) {
        return std::nullopt;
    }
    if (const auto* failed = std::get_if<PosixACLFailure>(&result)) {
        const char* which =
            kind == PosixACLKind::defaultACL ? "unreadable default ACL: " : "unreadable ACL: ";
        return which + failed->reason;
    }
    return std::get<PosixACLData>(result).foreignWriteDescription(jobUid, kind);
}

}  // namespace

std::optional<std::string> FileFactsReader::foreignWriteACL(const std::string& path, std::uint32_t jobUid,
                                                            std::optional<std::uint32_t> mode) {
    const PathCall call(path);
    if (!call) {
        return "unreadable ACL: " + path + " does not answer";
    }
    if (!mode) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            // Whatever cannot be examined cannot be shown to be safe.
            return "unreadable ACL: " + std::string(std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
        }
        mode = st.st_mode;
    }
    if (S_ISLNK(*mode)) {
        // Linux keeps no ACL on a symbolic link.
        return std::nullopt;
    }
    if (auto found = judgeACL(path, jobUid, PosixACLKind::access)) {
        return found;
    }
    if (S_ISDIR(*mode)) {
        return judgeACL(path, jobUid, PosixACLKind::defaultACL);
    }
    return std::nullopt;
}

std::optional<FileFacts> FileFactsReader::lstatFacts(const std::string& path, std::uint32_t jobUid) {
    struct stat st {};
    {
        const PathCall call(path);
        if (!call || ::lstat(path.c_str(), &st) != 0) {
            return std::nullopt;
        }
    }
    FileFacts facts;
    facts.mode = st.st_mode;
    facts.uid = st.st_uid;
    facts.foreignWriteACL = foreignWriteACL(path, jobUid, st.st_mode);
    return facts;
}

LstatFunction FileFactsReader::forJob(std::uint32_t jobUid) {
    return [jobUid](const std::string& path) { return lstatFacts(path, jobUid); };
}

}  // namespace marnow
