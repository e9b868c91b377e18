// pathComponents: the pieces of a path between slashes, empty pieces dropped
// ("//a/b/" gives "a", "b"); "." and ".." stay pieces of their own. The views
// point into the text given. Pure; thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace marnow {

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

}  // namespace marnow
