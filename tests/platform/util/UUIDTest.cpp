#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "MarnowPlatform/util/UUID.hpp"

namespace marnow {
namespace {

TEST(UUID, RandomUUIDsAreVersionFourInUpperCaseText) {
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string text = UUID::random().string();
        ASSERT_TRUE(std::regex_match(text, form)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);

    UUID known;
    for (std::size_t i = 0; i < known.bytes.size(); ++i) {
        known.bytes[i] = static_cast<std::uint8_t>(i * 17);
    }
    EXPECT_EQ(known.string(), "00112233-4455-6677-8899-AABBCCDDEEFF");
}

}  // namespace
}  // namespace marnow
