/*
 * Runs a table of trash file names through trashRemovalTime and checks which of them yield a
 * removal time and which yield none.
 */
#include <gtest/gtest.h>

#include "core/ledger/TrashRemovalTime.hpp"

namespace marnow {
namespace {

TEST(TrashRemovalTime, ReadsTheTimeOfBothTrashNameForms) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> time;
    };
    // The time is read from the part just before ".json", up to a hyphen: "1700000000-3" gives
    // 1700000000. A value one past INT64_MAX gives no time and does not wrap, and the suffix must
    // match in case.
    const Case cases[] = {
        {"com.example.job.1700000000.json", 1700000000},
        {"com.example.job.1700000000-3.json", 1700000000},
        {"job.+42.json", 42},
        {"job.-42x.json", std::nullopt},
        {"job.--42.json", -42},  // the first piece after the empty one
        {"job.-42.json", 42},    // "-42" splits into "" and "42"
        {"job.42-.json", 42},
        {"job.42-anything at all.json", 42},  // what follows the hyphen is not read
        {"job.9223372036854775807.json", INT64_MAX},
        {"job.9223372036854775808.json", std::nullopt},
        {"job.--9223372036854775808.json", INT64_MIN},
        {".hidden.1700000000.json", std::nullopt},
        {"nodot.json", std::nullopt},
        {"job.1700000000.JSON", std::nullopt},
        {"job.1700000000.json.tmp", std::nullopt},
        {"job.abc-1.json", std::nullopt},
        {"job..json", std::nullopt},
        {"job.-.json", std::nullopt},
        {"job.+.json", std::nullopt},
        {"job.1 2.json", std::nullopt},
        {".json", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trashRemovalTime(c.name), c.time) << c.name;
    }
}

}  // namespace
}  // namespace marnow
