/*
 * Pins the text form of the owned-labels file and the input its parser refuses. One test builds a
 * file from unsorted entries, compares the encoded text whole and parses it back, so writer and
 * reader are held to the same fixed bytes. Refused input must also give an empty set from the
 * label lookup.
 */
#include "core/absorption/OwnedLabelsFile.hpp"

#include <gtest/gtest.h>

#include <string>

namespace marnow {
namespace {

TEST(OwnedLabelState, RawValues) {
    ASSERT_EQ(allOwnedLabelStates.size(), 4u);
    for (const OwnedLabelState state : allOwnedLabelStates) {
        EXPECT_EQ(ownedLabelStateFromRaw(rawValue(state)), state);
    }
    EXPECT_EQ(rawValue(OwnedLabelState::cutover), "cutover");
    // Raw text is matched exactly, so an unknown word and a capital letter both give no state.
    EXPECT_FALSE(ownedLabelStateFromRaw("paused"));
    EXPECT_FALSE(ownedLabelStateFromRaw("Imported"));
}

TEST(OwnedLabelsFile, BuildEncodeAndParse) {
    // Entries go in as b, a, c and must come out sorted by label. The .75 second is cut off, not
    // rounded: rounding would end the time in 09:30:01Z.
    const OwnedLabelsFile file("com.tandry.quillon", Date(1740821400.75),
                               {{"b", OwnedLabelState::shadow, "/p/b.plist"},
                                {"a", OwnedLabelState::imported, "/p/a.plist"},
                                {"c", OwnedLabelState::retired, "/p/c.plist"}});
    EXPECT_EQ(file.schema, 1);
    EXPECT_EQ(file.generatedAt, "2025-03-01T09:30:00Z");
    ASSERT_EQ(file.labels.size(), 3u);
    EXPECT_EQ(file.labels[0].label, "a");
    EXPECT_EQ(file.labels[2].label, "c");

    const std::string bytes = file.encoded();
    EXPECT_EQ(bytes,
              "{\n"
              "  \"generatedAt\": \"2025-03-01T09:30:00Z\",\n"
              "  \"labels\": [\n"
              "    {\n"
              "      \"label\": \"a\",\n"
              "      \"plist\": \"/p/a.plist\",\n"
              "      \"state\": \"imported\"\n"
              "    },\n"
              "    {\n"
              "      \"label\": \"b\",\n"
              "      \"plist\": \"/p/b.plist\",\n"
              "      \"state\": \"shadow\"\n"
              "    },\n"
              "    {\n"
              "      \"label\": \"c\",\n"
              "      \"plist\": \"/p/c.plist\",\n"
              "      \"state\": \"retired\"\n"
              "    }\n"
              "  ],\n"
              "  \"ownerBundleId\": \"com.tandry.quillon\",\n"
              "  \"schema\": 1\n"
              "}\n");
    EXPECT_EQ(OwnedLabelsFile::parse(bytes), file);
    // The lookup does not filter by state: the retired c counts as owned too.
    EXPECT_EQ(OwnedLabelsFile::ownedLabels(bytes), (std::set<std::string>{"a", "b", "c"}));
}

TEST(OwnedLabelsFile, RefusedFiles) {
    const auto wrap = [](const std::string& schema, const std::string& labels) {
        return "{\"generatedAt\":\"x\",\"ownerBundleId\":\"o\",\"schema\":" + schema + ",\"labels\":[" +
               labels + "]}";
    };
    const std::string entry = "{\"label\":\"x\",\"plist\":\"/p\",\"state\":\"imported\"}";
    ASSERT_TRUE(OwnedLabelsFile::parse(wrap("1", entry)));
    // An unknown key such as z is ignored, so an entry may carry more than the three known keys.
    EXPECT_TRUE(
        OwnedLabelsFile::parse(wrap("1", "{\"label\":\"x\",\"plist\":\"/p\",\"state\":\"shadow\",\"z\":1}")));
    // The later rows break one rule each: the schema must be the integer 1, not 1.0; a label may
    // appear once; the state must be known; plist and generatedAt must be present.
    const std::optional<std::string> refused[] = {
        std::nullopt,
        std::string("not json"),
        wrap("2", entry),
        wrap("1.0", entry),
        wrap("1", entry + "," + entry),
        wrap("1", "{\"label\":\"x\",\"plist\":\"/p\",\"state\":\"paused\"}"),
        wrap("1", "{\"label\":\"x\",\"state\":\"imported\"}"),
        std::string("{\"schema\":1,\"ownerBundleId\":\"o\",\"labels\":[]}"),
    };
    for (const auto& bytes : refused) {
        EXPECT_FALSE(OwnedLabelsFile::parse(bytes)) << bytes.value_or("(none)");
        EXPECT_TRUE(OwnedLabelsFile::ownedLabels(bytes).empty());
    }
}

}  // namespace
}  // namespace marnow
