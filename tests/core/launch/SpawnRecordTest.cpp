/*
 * Checks the small JSON record that notes which process was started for a job, and the path it is
 * stored under. Encoding gives one fixed text, while decoding is looser about key order and extra
 * keys but gives std::nullopt for a record whose values cannot be used.
 */
#include "core/launch/SpawnRecord.hpp"

#include <gtest/gtest.h>

#include "core/launch/StateLabel.hpp"

namespace marnow {
namespace {

TEST(SpawnRecord, EncodesCompactSortedWithOneNewlineAndReadsItBack) {
    // The date ends in .25, which a binary fraction holds exactly, so the text can be compared in
    // full.
    const SpawnRecord record("com.example.job", 4242, 4242, ProcessStartTime{8812, 120000},
                             Date(1700000000.25));
    const std::string bytes = record.encoded();
    EXPECT_EQ(
        bytes,
        "{\"label\":\"com.example.job\",\"pgid\":4242,\"pid\":4242,\"pidStartTime\":{\"microseconds\":120000,"
        "\"seconds\":8812},\"schemaVersion\":1,\"writtenAt\":1700000000.25}\n");
    EXPECT_EQ(SpawnRecord::decode(bytes), record);
    // A whole-second date keeps its fraction mark and reads back the same.
    const SpawnRecord whole("a", 2, 3, ProcessStartTime{1, 0}, Date(1700000000));
    EXPECT_NE(whole.encoded().find("\"writtenAt\":1700000000.0}"), std::string::npos);
    // The two process numbers differ here, 2 and 3, so reading one into the place of the other
    // would break the equality.
    EXPECT_EQ(SpawnRecord::decode(whole.encoded()), whole);
}

TEST(SpawnRecord, IgnoresRecordsThatCannotNameAJob) {
    const std::string start = "\"pidStartTime\":{\"microseconds\":5,\"seconds\":7}";
    // Puts pid before pgid, unlike the sorted output of the encoder, so decoding cannot depend on
    // key order. The rest must start with a comma.
    const auto record = [&](const std::string& pid, const std::string& pgid, const std::string& rest) {
        return "{\"label\":\"a\",\"pid\":" + pid + ",\"pgid\":" + pgid + "," + start + rest + "}";
    };
    const std::string ok = ",\"schemaVersion\":1,\"writtenAt\":1.5";
    EXPECT_TRUE(SpawnRecord::decode(record("10", "10", ok)));
    EXPECT_TRUE(SpawnRecord::decode(record("10", "10", ok + ",\"future\":[1]")))
        << "unknown keys are ignored";
    EXPECT_TRUE(SpawnRecord::decode(record("10", "10", ",\"schemaVersion\":1,\"writtenAt\":2")))
        << "a whole-number date";
    // Numbers that cannot belong to a started job are refused: pid 1 is the system's first
    // process, and group 0 means the caller's own group when signalling. 4294967297 is 2^32 + 1
    // and would turn into 1 if cut to 32 bits.
    const std::string refused[] = {
        record("1", "10", ok),
        record("10", "0", ok),
        record("-4", "10", ok),
        record("4294967297", "10", ok),
        record("10", "10", ",\"schemaVersion\":2,\"writtenAt\":1.5"),
        record("10", "10", ",\"schemaVersion\":1"),
        record("10", "10", ",\"schemaVersion\":1,\"writtenAt\":\"today\""),
        record("10.5", "10", ok),
        "{}",
        "[]",
        "",
        "{\"label\":7,\"pid\":10,\"pgid\":10," + start + ok + "}",
        "{\"label\":\"a\",\"pid\":10,\"pgid\":10,\"pidStartTime\":{\"seconds\":7}" + ok + "}",
    };
    for (const auto& text : refused) {
        EXPECT_EQ(SpawnRecord::decode(text), std::nullopt) << text;
    }
}

TEST(SpawnRecord, BuildsItsPathOnlyForValidLabels) {
    EXPECT_EQ(SpawnRecord::directory("/s"), "/s/state/spawn");
    EXPECT_EQ(SpawnRecord::path("/s", "com.a"), "/s/state/spawn/com.a.json");
    // The label becomes the file name, so it is checked before a path is built.
    for (const char* bad : {"a/b", "a..b", ".a", ""}) {
        EXPECT_THROW((void)SpawnRecord::path("/s", bad), InvalidLabelError) << bad;
    }
}

}  // namespace
}  // namespace marnow
