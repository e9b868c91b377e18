// Any bytes given to the JSON reader either fail with a message or give a
// value that writes and reads back equal in every style.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/JSON.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = marnow::json::parse(text);
    if (!result.ok()) {
        if (result.error().message.empty()) {
            std::abort();
        }
        return 0;
    }
    for (const auto& style :
         {marnow::json::kFileStyle, marnow::json::kCanonicalStyle, marnow::json::kStateFileStyle}) {
        const auto again = marnow::json::parse(marnow::json::write(result.value(), style));
        if (!again.ok() || !(again.value() == result.value())) {
            std::abort();
        }
    }
    return 0;
}
