#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/ipc/TokenBucket.hpp"

namespace marnow {
namespace {

int takeAll(TokenBucket& bucket, double now, int most = 1000) {
    int granted = 0;
    while (granted < most && bucket.take(now)) {
        ++granted;
    }
    return granted;
}

TEST(TokenBucket, BurstThenRefillNeverAboveCapacity) {
    TokenBucket bucket(20, 10);
    EXPECT_EQ(takeAll(bucket, 0.0), 20);
    EXPECT_FALSE(bucket.take(0.0));
    EXPECT_EQ(takeAll(bucket, 0.1), 1);
    EXPECT_EQ(takeAll(bucket, 2.1), 20);
    EXPECT_EQ(takeAll(bucket, 1000.0), 20);
}

TEST(TokenBucket, RefusedTakesKeepTheirRefill) {
    TokenBucket bucket(1, 10);
    EXPECT_TRUE(bucket.take(0.0));
    // Four refused takes 0.02 s apart earn 0.08 of a token between them...
    for (double t = 0.02; t < 0.09; t += 0.02) {
        EXPECT_FALSE(bucket.take(t));
    }
    EXPECT_NEAR(bucket.tokens(), 0.8, 1e-9);
    // ...so the token is whole at 0.1 s, as if nobody had asked in between.
    EXPECT_TRUE(bucket.take(0.1));
}

TEST(TokenBucket, ConstructionClamps) {
    struct Case {
        double capacity;
        double refill;
        double wantCapacity;
        double wantRefill;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {0.5, -1, 1, 0}, {nan, nan, 1, 0}, {0, 0, 1, 0}, {1, 0, 1, 0}, {2.5, 0.5, 2.5, 0.5},
    };
    for (const auto& c : cases) {
        const TokenBucket bucket(c.capacity, c.refill);
        EXPECT_EQ(bucket.capacity(), c.wantCapacity);
        EXPECT_EQ(bucket.refillPerSecond(), c.wantRefill);
        EXPECT_EQ(bucket.tokens(), c.wantCapacity);
        EXPECT_EQ(bucket.last(), std::nullopt);
    }
    TokenBucket once(0.5, -1);
    EXPECT_TRUE(once.take(0));
    EXPECT_FALSE(once.take(1e9));
}

TEST(TokenBucket, TimeThatRunsBackwardsEarnsNothing) {
    TokenBucket bucket(2, 1);
    // The first take ignores the time it is given.
    EXPECT_TRUE(bucket.take(50.0));
    EXPECT_TRUE(bucket.take(50.0));
    EXPECT_FALSE(bucket.take(10.0));
    EXPECT_EQ(bucket.last(), 10.0);
    // Measured from the earlier time: 1 s later one token is back.
    EXPECT_TRUE(bucket.take(11.0));
    EXPECT_FALSE(bucket.take(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_GE(bucket.tokens(), 0.0);
}

TEST(TokenBucket, ChangedLimitsApplyAtTheNextTake) {
    TokenBucket bucket(1, 0);
    EXPECT_TRUE(bucket.take(0));
    bucket.setRefillPerSecond(1);
    bucket.setCapacity(3);
    EXPECT_EQ(takeAll(bucket, 10), 3);
    EXPECT_EQ(bucket, bucket);
    TokenBucket other(3, 1);
    EXPECT_NE(bucket, other);
}

}  // namespace
}  // namespace marnow
