/*
 * Checks how fractional seconds split into whole seconds and microseconds, and how QoS classes and
 * I/O policies map to text and numbers. Reverse lookups must undo the forward ones and give
 * nullopt for values they do not know.
 */
#include "core/scheduling/ExecKnobs.hpp"
#include "core/state/ProcessStartTime.hpp"

#include <gtest/gtest.h>

namespace marnow {
namespace {

TEST(ProcessStartTime, FromSecondsRoundsMicrosecondsAndCarries) {
    struct Case {
        double t;
        ProcessStartTime expected;
    };
    const Case cases[] = {
        {0.0, {0, 0}},
        {12.25, {12, 250000}},
        {12.9999996, {13, 0}},
        {-1.5, {-2, 500000}},
    };
    // Microseconds are never negative: -1.5 is floored to -2 seconds plus 500000. For 12.9999996
    // the fraction rounds to 1000000, which must carry into 13 seconds.
    for (const auto& c : cases)
        EXPECT_EQ(ProcessStartTime::fromSeconds(c.t), c.expected) << c.t;
    EXPECT_DOUBLE_EQ((ProcessStartTime{7, 500000}.asSeconds()), 7.5);
}

TEST(ExecKnobs, RawValuesRoundTripAndUnknownsAreRefused) {
    for (QoSClass q :
         {QoSClass::background, QoSClass::utility, QoSClass::defaultClass, QoSClass::userInitiated}) {
        EXPECT_EQ(fromRawValue<QoSClass>(rawValue(q)), q);
        EXPECT_EQ(qosClassFromRawQoS(rawQoS(q)), q);
    }
    EXPECT_EQ(rawQoS(QoSClass::background), 0x09u);
    EXPECT_EQ(rawQoS(QoSClass::userInitiated), 0x19u);
    EXPECT_EQ(rawValue(QoSClass::defaultClass), "default");
    // The text form differs from the enumerator's name, and only the text form is accepted.
    EXPECT_EQ(fromRawValue<QoSClass>("defaultClass"), std::nullopt);
    EXPECT_EQ(qosClassFromRawQoS(0x10), std::nullopt);
    EXPECT_EQ(iopol(IOPolicy::throttle), 3);
    EXPECT_EQ(iopol(IOPolicy::standard), 0);
    EXPECT_EQ(fromRawValue<IOPolicy>("throttle"), IOPolicy::throttle);
    EXPECT_EQ(fromRawValue<IOPolicy>("Throttle"), std::nullopt);
}

}  // namespace
}  // namespace marnow
