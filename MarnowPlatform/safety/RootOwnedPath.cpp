/*
 * Walks a path from the stop folder down and decides whether one account alone controls it.
 * judge() first settles everything the text can tell: the prefix, the pieces and the list of
 * elements. After that it opens the elements in order, handing each descriptor to inspectOpened(),
 * and the first problem ends the walk as its Verdict. No state is kept between calls.
 */
#include "MarnowPlatform/safety/RootOwnedPath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"

namespace marnow {

std::optional<std::string> RootOwnedPath::inspectOpened(int fd, std::string_view path,
                                                        std::uint32_t expectedUid, bool isLast) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return "cannot inspect " + std::string(path);
    }
    if (info.st_uid != expectedUid) {
        return std::string(path) + " is owned by uid " + std::to_string(info.st_uid) + ", not " +
               std::to_string(expectedUid);
    }
    // Mode 0755 & 022 is 0 and passes; 0775 & 022 is 020 and is refused.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::string(path) + " is writable by group or other";
    }
    if (isLast && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        return std::string(path) + " is not a regular file or directory";
    }
    return std::nullopt;
}

RootOwnedPath::Verdict RootOwnedPath::judge(std::string_view path, std::uint32_t ownerUid,
                                            std::string_view stopAt) {
    std::string_view base = stopAt;
    // "/opt/" and "/opt" both become the base "/opt", while "/" becomes an empty base, so the
    // prefix below is "/" rather than "//".
    if (!base.empty() && base.back() == '/') {
        base.remove_suffix(1);
    }
    // The slash ends the prefix at a component boundary: with the stop folder "/opt", the path
    // "/opt/a" matches but "/optional/a" does not.
    const std::string prefix = std::string(base) + "/";
    if (!path.starts_with(prefix)) {
        return Verdict::violation(std::string(path) + " is not under " + std::string(stopAt));
    }

    std::vector<std::string_view> pieces;
    std::string_view rest = path.substr(prefix.size());
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    // The walk builds paths by joining pieces, so a ".." would lead it back out of the stop
    // folder.
    for (const auto piece : pieces) {
        if (piece == "." || piece == "..") {
            return Verdict::violation(std::string(path) + " is not a canonical path");
        }
    }
    if (pieces.empty()) {
        return Verdict::violation(std::string(path) + " is not a canonical path");
    }

    // "/opt/jobs/a.sh" with the stop folder "/opt" gives "/opt", "/opt/jobs" and "/opt/jobs/a.sh".
    std::vector<std::string> elements;
    elements.emplace_back(base.empty() ? std::string("/") : std::string(base));
    for (const auto piece : pieces) {
        const std::string& previous = elements.back();
        elements.push_back((previous == "/" ? std::string() : previous) + "/" + std::string(piece));
    }

    for (std::size_t i = 0; i < elements.size(); ++i) {
        const std::string& element = elements[i];
        const bool last = i + 1 == elements.size();
        // The last element may be a file, so it goes without O_DIRECTORY; for the folders above it
        // that flag makes the open fail on a link.
        const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
        const UniqueFd opened(::open(element.c_str(), flags));
        const int fd = opened.get();
        if (fd < 0) {
            // Saved at once, because building the message could change errno.
            const int error = errno;
            if (error == ENOENT) {
                return Verdict::missing(element);
            }
            return Verdict::violation("cannot open " + element +
                                      " without following a symlink: " + errnoText(error));
        }
        // O_PATH with O_NOFOLLOW hands back the link itself rather than
        // failing: treat it exactly as a refused open would be.
        struct stat info {};
        // If this fstat fails, inspectOpened() repeats it and reports the failure.
        if (last && ::fstat(fd, &info) == 0 && S_ISLNK(info.st_mode)) {
            return Verdict::violation("cannot open " + element +
                                      " without following a symlink: " + errnoText(ELOOP));
        }
        auto problem = inspectOpened(fd, element, ownerUid, last);
        if (problem) {
            return Verdict::violation(std::move(*problem));
        }
    }
    return Verdict::ok();
}

std::string describe(const RootOwnedPath::Verdict& verdict) {
    switch (verdict.kind()) {
        case RootOwnedPath::Verdict::Kind::missing:
            return "missing(" + verdict.text() + ")";
        case RootOwnedPath::Verdict::Kind::violation:
            return "violation(" + verdict.text() + ")";
        case RootOwnedPath::Verdict::Kind::ok:
            return "ok";
    }
    return "ok";
}

}  // namespace marnow
