#include "MarnowPlatform/linux/AdminGroup.hpp"

#include <grp.h>

#include <cerrno>
#include <vector>

namespace marnow {

std::optional<AdminGroup> AdminGroup::lookup() {
    for (const std::string_view candidate : candidates) {
        const std::string name(candidate);
        std::vector<char> buffer(16384);
        for (;;) {
            group entry{};
            group* found = nullptr;
            const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
            if (error == ERANGE && buffer.size() < (1U << 22)) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (error == 0 && found != nullptr) {
                return AdminGroup{name, static_cast<std::uint32_t>(found->gr_gid)};
            }
            break;
        }
    }
    return std::nullopt;
}

}  // namespace marnow
