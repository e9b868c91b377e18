// PlatformInfo: the platform library's names for places the system keeps
// its data. Compile-time constants; thread-safe.
#pragma once

#include <string_view>

#include "core/Product.hpp"

namespace marnow {

struct PlatformInfo {
    // The support directory's own name (the last component of
    // "~/Library/Application Support/<name>" and of the root-owned
    // "/Library/Application Support/<name>").
    static constexpr std::string_view supportDirectoryName() noexcept { return Product::supportDirName; }
};

}  // namespace marnow
