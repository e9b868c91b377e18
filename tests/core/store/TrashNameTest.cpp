#include "core/store/TrashName.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/ledger/TrashRemovalTime.hpp"

namespace marnow {
namespace {

struct NameCase {
    const char* name;
    bool parses;
    const char* label;
    std::int64_t removedAt;
    std::int64_t sequence;
};

TEST(TrashName, ReadsLabelTimeAndSequenceOrRefusesTheName) {
    const std::vector<NameCase> cases = {
        {"job.1700000000.json", true, "job", 1700000000, 0},
        {"com.example.backup.1700000000.json", true, "com.example.backup", 1700000000, 0},
        {"com.example.backup.1700000000-12.json", true, "com.example.backup", 1700000000, 12},
        {"a.+5.json", true, "a", 5, 0},
        {"a.-5.json", true, "a", 5, 0},     // a leading hyphen splits off an empty piece
        {"a.7-.json", true, "a", 7, 0},     // so does a trailing one
        {"a.7--2.json", true, "a", 7, -2},  // the second piece keeps its sign
        {"a.7-x.json", false, "", 0, 0},    // a sequence must be a number
        {"a.x-1.json", false, "", 0, 0},
        {"a.9223372036854775808.json", false, "", 0, 0},  // overflow
        {".a.1.json", false, "", 0, 0},                   // hidden
        {"a1.json", false, "", 0, 0},                     // no dot before .json
        {"a.1.txt", false, "", 0, 0},
        {"a..json", false, "", 0, 0},  // empty time
        {"a.-.json", false, "", 0, 0},
        {"a.++1.json", false, "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseTrashName(c.name, "/t");
        ASSERT_EQ(parsed.has_value(), c.parses);
        if (!parsed) {
            continue;
        }
        EXPECT_EQ(*parsed,
                  (TrashedJob{c.label, c.name, c.removedAt, c.sequence, std::string("/t/") + c.name}));
        // The prune reads the same time from the name.
        EXPECT_EQ(trashRemovalTime(c.name), c.removedAt);
    }
    // "-9223372036854775808" loses its hyphen to the split, and the rest
    // overflows: not a trash name.
    EXPECT_FALSE(trashRemovalTime("a.-9223372036854775808.json").has_value());
    EXPECT_EQ(trashRemovalTime("a.+-5.json"), std::nullopt);
    // The removal time alone ignores what follows the hyphen.
    EXPECT_EQ(trashRemovalTime("a.7-x.json"), 7);
}

TEST(TrashName, WrittenNamesReadBack) {
    for (std::int64_t sequence : {0, 1, 999}) {
        const std::string name = trashFileName("com.example.job", 1700000001, sequence);
        const auto parsed = parseTrashName(name, "/t");
        ASSERT_TRUE(parsed) << name;
        EXPECT_EQ(parsed->label, "com.example.job");
        EXPECT_EQ(parsed->removedAt, 1700000001);
        EXPECT_EQ(parsed->sequence, sequence);
    }
    EXPECT_EQ(trashFileName("x", 5, 0), "x.5.json");
    EXPECT_EQ(trashFileName("x", 5, 1), "x.5-1.json");
}

TEST(TrashName, NewestFirstThenSequenceThenLabelDescending) {
    auto copy = [](const char* label, std::int64_t removedAt, std::int64_t sequence) {
        return TrashedJob{label, trashFileName(label, removedAt, sequence), removedAt, sequence, ""};
    };
    std::vector<TrashedJob> copies = {copy("a", 10, 0), copy("b", 10, 0), copy("a", 10, 2),
                                      copy("z", 9, 5),  copy("a", 11, 0), copy("a", 10, 1)};
    std::sort(copies.begin(), copies.end(), trashedBefore);
    std::vector<std::string> names;
    for (const auto& c : copies) {
        names.push_back(c.fileName);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.11.json", "a.10-2.json", "a.10-1.json", "b.10.json",
                                               "a.10.json", "z.9-5.json"}));
}

}  // namespace
}  // namespace marnow
