#include "core/safety/LaunchPermissionPolicy.hpp"

#include <set>
#include <utility>

namespace marnow {

namespace {

constexpr std::string_view kUnresolvedWhy =
    "cannot be resolved the way the launch resolves it, so it cannot be checked";

std::string octal(std::uint32_t value) {
    if (value == 0) {
        return "0";
    }
    std::string digits;
    while (value != 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + (value & 07U)));
        value >>= 3U;
    }
    return digits;
}

bool startsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

// Reasons that begin with their own verb read wrongly after " is ".
bool bringsOwnVerb(std::string_view why) noexcept {
    return startsWith(why, "has ") || startsWith(why, "is ") || startsWith(why, "does ");
}

bool isSymlink(std::uint32_t mode) noexcept {
    return (mode & FileModeBits::typeMask) == FileModeBits::symlink;
}

bool isDirectory(std::uint32_t mode) noexcept {
    return (mode & FileModeBits::typeMask) == FileModeBits::directory;
}

}  // namespace

std::string UnsafePermission::message() const {
    std::string text = "unsafePermissions: ";
    text += path;
    if (unverifiable) {
        text += ' ';
        text += why;
        text += "; the job was not started";
        return text;
    }
    text += bringsOwnVerb(why) ? " " : " is ";
    text += why;
    text += " (mode 0";
    text += octal(mode & FileModeBits::permissionMask);
    text += ", uid ";
    text += std::to_string(uid);
    text += "); the job was not started";
    return text;
}

std::string UnsafePermission::finding() const {
    return path + (bringsOwnVerb(why) ? " " : " is ") + why;
}

std::vector<std::string> ancestorChain(std::string_view path) {
    std::vector<std::string> chain{"/"};
    std::string current;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        if (slash > start) {
            current += '/';
            current.append(path.substr(start, slash - start));
            chain.push_back(current);
        }
        start = slash + 1;
    }
    return chain;
}

std::optional<UnsafePermission> LaunchPermissionPolicy::judgePath(const std::string& path,
                                                                  const FileFacts& facts, bool strict) const {
    const std::uint32_t bits = facts.mode & FileModeBits::permissionMask;
    if (facts.uid != jobUid && facts.uid != 0) {
        return UnsafePermission{path, bits, facts.uid, "owned by uid " + std::to_string(facts.uid), false};
    }
    if (facts.foreignWriteACL) {
        return UnsafePermission{
            path, bits, facts.uid,
            "has an ACL that lets another principal write (" + *facts.foreignWriteACL + ")", false};
    }
    if (isSymlink(facts.mode)) {
        return std::nullopt;
    }
    if (!strict && isDirectory(facts.mode) && (facts.mode & FileModeBits::sticky) != 0) {
        return std::nullopt;
    }
    if ((facts.mode & FileModeBits::otherWrite) != 0) {
        return UnsafePermission{path, bits, facts.uid, "other-writable", false};
    }
    if ((facts.mode & FileModeBits::groupWrite) != 0) {
        return UnsafePermission{path, bits, facts.uid, "group-writable", false};
    }
    return std::nullopt;
}

std::optional<UnsafePermission> LaunchPermissionPolicy::firstProblem(const LaunchTargets& targets,
                                                                     const LstatFunction& lstat) const {
    if (!targets.unresolved.empty()) {
        const std::string& first = targets.unresolved.front();
        const auto own = targets.unresolvedWhy.find(first);
        return UnsafePermission{
            first, 0, 0, own != targets.unresolvedWhy.end() ? own->second : std::string(kUnresolvedWhy),
            true};
    }

    // Pass 2: every target and entry folder with the folders above it, each
    // chain element read once.
    std::set<std::string, std::less<>> examined;
    const auto walkChains = [&](const std::vector<std::string>& list) -> std::optional<UnsafePermission> {
        for (const std::string& entry : list) {
            if (!startsWith(entry, "/")) {
                continue;
            }
            for (std::string& element : ancestorChain(entry)) {
                if (examined.contains(element)) {
                    continue;
                }
                const auto [position, inserted] = examined.insert(std::move(element));
                (void)inserted;
                const std::optional<FileFacts> facts = lstat(*position);
                if (!facts) {
                    continue;
                }
                if (auto problem = judgePath(*position, *facts, false)) {
                    return problem;
                }
            }
        }
        return std::nullopt;
    };
    if (auto problem = walkChains(targets.paths)) {
        return problem;
    }
    if (auto problem = walkChains(targets.entryDirectories)) {
        return problem;
    }

    // Pass 3: an entry folder must not let others create names in it, and
    // one that does not exist yet is judged through its nearest existing
    // ancestor.
    for (const std::string& entry : targets.entryDirectories) {
        if (!startsWith(entry, "/")) {
            continue;
        }
        const std::vector<std::string> chain = ancestorChain(entry);
        for (auto element = chain.rbegin(); element != chain.rend(); ++element) {
            const std::optional<FileFacts> facts = lstat(*element);
            if (!facts) {
                continue;
            }
            const bool isEntryItself = element == chain.rbegin();
            if (isSymlink(facts->mode) && !isEntryItself) {
                return UnsafePermission{*element, 0, facts->uid,
                                        "is a link above " + entry +
                                            ", which does not exist yet; where it leads cannot be checked",
                                        true};
            }
            if (auto problem = judgePath(*element, *facts, true)) {
                return problem;
            }
            break;
        }
    }
    return std::nullopt;
}

}  // namespace marnow
