#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "MarnowPlatform/util/SecureBytes.hpp"

namespace marnow {
namespace {

// Every byte of the buffer is drawn, whatever its size: a fill that stopped
// at a short read would leave a zero tail, which 64 draws of a large buffer
// would show.
TEST(SecureBytes, FillRandomDrawsEveryByteAndNeverRepeats) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{32}, std::size_t{257}, std::size_t{1} << 20}) {
        std::vector<unsigned char> seenNonZero(size, 0);
        std::set<std::string> draws;
        for (int i = 0; i < 64; ++i) {
            std::string bytes(size, '\0');
            ASSERT_TRUE(fillRandom(bytes.data(), bytes.size())) << size;
            for (std::size_t j = 0; j < size; ++j) {
                seenNonZero[j] |= static_cast<unsigned char>(bytes[j]);
            }
            draws.insert(bytes);
        }
        EXPECT_TRUE(std::all_of(seenNonZero.begin(), seenNonZero.end(), [](unsigned char c) {
            return c != 0;
        })) << size;
        if (size >= 32) {
            EXPECT_EQ(draws.size(), 64u) << size;
        }
    }
    EXPECT_TRUE(fillRandom(nullptr, 0));
}

TEST(SecureBytes, SecureEraseZeroesExactlyTheRangeGiven) {
    std::string secret = "0123456789abcdef";
    secureErase(secret.data() + 4, 8);
    EXPECT_EQ(secret, std::string("0123") + std::string(8, '\0') + "cdef");
    secureErase(nullptr, 0);
}

}  // namespace
}  // namespace marnow
