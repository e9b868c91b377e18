// Names the calling thread for debuggers and ps. Linux keeps at most 15
// characters, so callers pass a short name and keep the product's full
// thread name (com.tandry.quillon.…) for their logs. Longer names are cut.
#pragma once

#include <cstddef>
#include <string_view>

namespace marnow {

inline constexpr std::size_t kMaxThreadNameLength = 15;

void nameCurrentThread(std::string_view name) noexcept;

}  // namespace marnow
