// The schedule engine against an independent oracle: a Python script that
// computes the next calendar match with Python's own calendar and zoneinfo.
// Random entries across three zones with different DST habits (New York,
// Berlin, Lord Howe's half-hour change on the southern calendar), with many
// start times close to the 2024 changes, a few deliberately on the skipped
// and repeated wall-clock times, and some far past 2037 where the zone files'
// tables end and their footer rules take over.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MarnowPlatform/time/ZoneinfoTimeZone.hpp"
#include "core/scheduling/ScheduleEngine.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

struct OracleCase {
    std::string zone;
    double after;
    std::vector<CalendarEntry> entries;
};

std::string field(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : "-";
}

std::string line(const OracleCase& c) {
    std::ostringstream out;
    out.precision(17);
    out << c.zone << "|" << c.after << "|";
    for (const CalendarEntry& e : c.entries) {
        out << field(e.minute) << "," << field(e.hour) << "," << field(e.day) << "," << field(e.weekday)
            << "," << field(e.month) << ";";
    }
    return out.str();
}

std::string describe(const OracleCase& c) {
    return line(c);
}

bool pythonWithZoneinfo() {
    return std::system(
               "python3 -c 'import zoneinfo; zoneinfo.ZoneInfo(\"Australia/Lord_Howe\")' >/dev/null 2>&1") ==
           0;
}

std::int64_t seconds(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h = 0,
                     std::int64_t mi = 0) {
    return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60;
}

std::vector<OracleCase> randomCases() {
    std::mt19937_64 random(20240310);
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    auto pick = [&](std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(hi - lo + 1));
    };
    // The 2024 changes of each zone, as UTC instants.
    struct Zone {
        const char* name;
        std::vector<std::int64_t> changes;
    };
    const std::vector<Zone> zones = {
        {"America/New_York", {seconds(2024, 3, 10, 7), seconds(2024, 11, 3, 6)}},
        {"Europe/Berlin", {seconds(2024, 3, 31, 1), seconds(2024, 10, 27, 1)}},
        {"Australia/Lord_Howe", {seconds(2024, 4, 6, 15), seconds(2024, 10, 5, 15, 30)}},
    };
    std::vector<OracleCase> cases;
    for (const Zone& zone : zones) {
        for (int i = 0; i < 130; ++i) {
            OracleCase c{zone.name, 0, {}};
            const int where = static_cast<int>(random() % 10);
            if (where < 5) {  // within two days of a change
                const std::int64_t change = zone.changes[random() % zone.changes.size()];
                c.after = static_cast<double>(change + pick(-2 * 86400, 2 * 86400));
            } else if (where < 9) {  // anywhere in 2024
                c.after = static_cast<double>(pick(seconds(2024, 1, 1), seconds(2025, 1, 1)));
            } else {  // long after the zone files' tables end
                c.after = static_cast<double>(pick(seconds(2040, 1, 1), seconds(2100, 1, 1)));
            }
            if (chance(20))
                c.after += 0.5;
            const int count = 1 + static_cast<int>(random() % 3);
            for (int k = 0; k < count; ++k) {
                CalendarEntry e;
                if (chance(80))
                    e.minute = pick(0, 59);
                if (chance(65))
                    e.hour = chance(40) ? pick(0, 3) : pick(0, 23);  // the hours DST moves
                if (chance(30))
                    e.day = pick(1, 31);
                if (chance(30))
                    e.weekday = pick(0, 7);
                if (chance(20))
                    e.month = pick(1, 12);
                if (chance(3))
                    e.minute = 60;  // unusable
                c.entries.push_back(e);
            }
            cases.push_back(std::move(c));
        }
    }
    // The wall-clock times each 2024 change skips or repeats, and the leap day.
    auto at = [](std::int64_t m, std::int64_t h, std::optional<std::int64_t> d = std::nullopt,
                 std::optional<std::int64_t> mo = std::nullopt) {
        return CalendarEntry(m, h, d, std::nullopt, mo);
    };
    const double early2024 = static_cast<double>(seconds(2024, 1, 1));
    const double mid2024 = static_cast<double>(seconds(2024, 7, 1));
    cases.push_back({"America/New_York", early2024, {at(30, 2, 10, 3)}});
    cases.push_back({"America/New_York", mid2024, {at(30, 1, 3, 11)}});
    cases.push_back({"Europe/Berlin", early2024, {at(30, 2, 31, 3)}});
    cases.push_back({"Europe/Berlin", mid2024, {at(30, 2, 27, 10)}});
    cases.push_back({"Australia/Lord_Howe", early2024, {at(45, 1, 7, 4)}});
    cases.push_back({"Australia/Lord_Howe", mid2024, {at(15, 2, 6, 10)}});
    cases.push_back({"Europe/Berlin", static_cast<double>(seconds(2096, 2, 29)), {at(0, 0, 29, 2)}});
    return cases;
}

TEST(ScheduleOracle, NextCalendarAgreesWithPythonZoneinfo) {
    if (!pythonWithZoneinfo()) {
        GTEST_SKIP() << "python3 with zoneinfo and its zone data is not installed; the oracle cannot run";
    }
    const std::vector<OracleCase> cases = randomCases();
    test::TempDir dir("marnow-oracle");
    std::string input;
    for (const OracleCase& c : cases)
        input += line(c) + "\n";
    test::writeFile(dir.file("cases.txt"), input);
    const std::string script = std::string(MARNOW_SOURCE_DIR) + "/tests/core/scheduling/schedule_oracle.py";
    const std::string command =
        "python3 '" + script + "' < '" + dir.file("cases.txt") + "' > '" + dir.file("answers.txt") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::istringstream answers(test::readFile(dir.file("answers.txt")));

    int compared = 0;
    int none = 0;
    for (const OracleCase& c : cases) {
        std::string expected;
        ASSERT_TRUE(std::getline(answers, expected)) << "the oracle gave fewer answers than cases";
        const std::optional<TimeZone> zone = ZoneinfoTimeZone::named(c.zone);
        ASSERT_TRUE(zone) << c.zone;
        const std::optional<Date> got = ScheduleEngine::nextCalendar(Date(c.after), c.entries, *zone);
        const std::string gotText =
            got ? std::to_string(static_cast<std::int64_t>(got->secondsSince1970())) : "none";
        EXPECT_EQ(gotText, expected) << describe(c);
        ++compared;
        if (expected == "none")
            ++none;
    }
    EXPECT_GE(compared, 300);
    EXPECT_LT(none, compared / 4) << "too few cases exercise a match";
}

}  // namespace
}  // namespace marnow
