// Zones from the system zoneinfo: the names that resolve, and the footer
// rule that carries each zone past the end of its table agreeing with the
// table where both exist.
#include <gtest/gtest.h>

#include "MarnowPlatform/time/ZoneinfoTimeZone.hpp"
#include "core/scheduling/PosixTimeZoneRule.hpp"
#include "core/scheduling/ScheduleEngine.hpp"

namespace marnow {
namespace {

std::int64_t at(std::int64_t y, std::int64_t m, std::int64_t d) {
    return daysFromCivil(y, m, d) * 86400;
}

TEST(ZoneinfoTimeZoneTest, NamesThatResolve) {
    EXPECT_EQ(ZoneinfoTimeZone::named("Europe/Berlin")->identifier(), "Europe/Berlin");
    EXPECT_EQ(ZoneinfoTimeZone::named("UTC")->offsetFromUTC(at(2024, 7, 1)), 0);
    for (const char* bad :
         {"", "Nowhere/City", "../etc/passwd", "/usr/share/zoneinfo/UTC", "Europe/../UTC"}) {
        EXPECT_FALSE(ZoneinfoTimeZone::named(bad)) << bad;
    }
}

TEST(ZoneinfoTimeZoneTest, DaylightSavingGoesOnAfter2037) {
    const TimeZone ny = *ZoneinfoTimeZone::named("America/New_York");
    const TimeZone lordHowe = *ZoneinfoTimeZone::named("Australia/Lord_Howe");
    EXPECT_EQ(ny.offsetFromUTC(at(2024, 7, 1)), -14400);
    EXPECT_EQ(ny.offsetFromUTC(at(2050, 7, 1)), -14400);
    EXPECT_EQ(ny.offsetFromUTC(at(2050, 1, 1)), -18000);
    EXPECT_EQ(lordHowe.offsetFromUTC(at(2096, 7, 1)), 37800);
    EXPECT_EQ(lordHowe.offsetFromUTC(at(2096, 1, 1)), 39600);
}

TEST(ZoneinfoTimeZoneTest, FooterRulesMatchTheTables) {
    struct Zone {
        const char* name;
        const char* footer;
    };
    // Footers as the 2024 and later databases write them.
    const std::vector<Zone> zones = {
        {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"},
        {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"},
        {"Australia/Lord_Howe", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"},
        {"Pacific/Chatham", "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45"},
        {"America/Santiago", "<-04>4<-03>,M9.1.6/24,M4.1.6/24"},
    };
    for (const Zone& z : zones) {
        const TimeZone table = *ZoneinfoTimeZone::named(z.name);
        const auto rule = PosixTimeZoneRule::parse(z.footer);
        ASSERT_TRUE(rule) << z.footer;
        int differences = 0;
        for (std::int64_t t = at(2026, 1, 1); t < at(2037, 1, 1); t += 1800) {
            if (table.offsetFromUTC(t) != rule->offsetFromUTC(t) && ++differences < 4) {
                ADD_FAILURE() << z.name << " at " << t << ": table " << table.offsetFromUTC(t) << ", rule "
                              << rule->offsetFromUTC(t);
            }
        }
        EXPECT_EQ(differences, 0) << z.name;
    }
}

}  // namespace
}  // namespace marnow
