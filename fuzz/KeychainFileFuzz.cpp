// Any bytes given as a keychain file either are refused with a message or
// give content that encodes and decodes back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "core/keychain/KeychainItem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using marnow::KeychainContent;
    const auto decoded = KeychainContent::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (const auto* error = std::get_if<std::string>(&decoded)) {
        if (error->empty()) {
            std::abort();
        }
        return 0;
    }
    const auto& content = std::get<KeychainContent>(decoded);
    const auto again = KeychainContent::decode(content.encode());
    if (!std::holds_alternative<KeychainContent>(again) || !(std::get<KeychainContent>(again) == content)) {
        std::abort();
    }
    return 0;
}
