// The administrators' group of this machine: the first of the groups sudo,
// wheel and admin that exists. It stands in for macOS's admin group (gid
// 80): members may write the applications folder, and an approval of a root
// job needs one of them.
//
// Reads the group database each call (getgrnam_r); safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marnow {

struct AdminGroup {
    std::string name;
    std::uint32_t gid = 0;

    // The groups looked for, first to last.
    static constexpr std::array<std::string_view, 3> candidates{"sudo", "wheel", "admin"};

    // Nothing when none of the three groups exists.
    static std::optional<AdminGroup> lookup();

    friend bool operator==(const AdminGroup&, const AdminGroup&) = default;
};

}  // namespace marnow
