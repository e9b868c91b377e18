// Path texts taken apart, as the launch-safety code reads them. Pure;
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marnow {

// The pieces of a path between slashes, empty pieces dropped ("//a/b/" gives
// "a", "b"); "." and ".." stay pieces of their own. The views point into the
// text given.
inline std::vector<std::string_view> pathComponents(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

// The path without its last component, trailing slashes ignored ("/a/b/"
// gives "/a", "/a" gives "/"); empty for a name without any slash.
inline std::string parentOf(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return "";
    }
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

}  // namespace marnow
