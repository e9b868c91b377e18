/*
 * Checks how a process's start time is read from its stat line: first on made-up lines, then on
 * this process and a forked child. Anything that cannot be read as a whole record, or belongs to
 * no process, must give no value.
 */
#include "MarnowPlatform/process/PosixProcessTable.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>

namespace marnow {
namespace {

TEST(PosixProcessTable, ParsesTheStartFieldAfterAHostileCommandName) {
    // A command name with spaces and parentheses must not shift the fields.
    std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12345 99 100\n";
    struct Case {
        std::string line;
        std::optional<ProcessStartTime> expected;
    };
    // The start is the 20th field after the last closing parenthesis: the state, 18 numbers, then
    // 12345. At 100 ticks a second that is 123.45 s, so 123 seconds and 450000 microseconds.
    const Case cases[] = {
        {"42 (sleep)" + fields, ProcessStartTime{123, 450000}},
        {"42 (a) b (c d)" + fields, ProcessStartTime{123, 450000}},
        {"42 (x)) S 1 2 3", std::nullopt},
        {"42 sleep" + fields, std::nullopt},
        {"42 (sleep) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12x45 99", std::nullopt},
        // Cut off right after the start field: not a whole record.
        {"42 (sleep) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12345", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PosixProcessTable::parseStatLine(c.line, 100), c.expected) << c.line;
    }
    // A tick rate of zero gives no value, where a division would have no result.
    EXPECT_EQ(PosixProcessTable::parseStatLine("42 (sleep)" + fields, 0), std::nullopt);
}

TEST(PosixProcessTable, ReadsLiveProcessesAndNothingForGoneOnes) {
    PosixProcessTable table;
    EXPECT_EQ(table.startTime(0), std::nullopt);
    EXPECT_EQ(table.startTime(-5), std::nullopt);

    auto self = table.startTime(static_cast<std::int32_t>(getpid()));
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(table.startTime(static_cast<std::int32_t>(getpid())), self) << "stable for one process";

    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child only has to stay alive until it is killed. _exit keeps it from running the test
    // program's own exit handlers.
    if (child == 0) {
        pause();
        _exit(0);
    }
    auto childStart = table.startTime(static_cast<std::int32_t>(child));
    ASSERT_TRUE(childStart.has_value());
    // Equality is allowed, as both may start within the same clock tick.
    EXPECT_GE(childStart->asSeconds(), self->asSeconds());
    // Started moments ago: its wall-clock start is now, within a few seconds.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    EXPECT_LT(std::fabs(PosixProcessTable::wallClockDate(*childStart).secondsSince1970() -
                        static_cast<double>(now.tv_sec)),
              5.0);

    kill(child, SIGKILL);
    // A killed child keeps its entry in /proc as a zombie until it is waited for, so the lookup
    // for a gone process has to come after this.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(table.startTime(static_cast<std::int32_t>(child)), std::nullopt);
}

}  // namespace
}  // namespace marnow
