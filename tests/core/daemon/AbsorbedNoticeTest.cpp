#include "core/daemon/AbsorbedNotice.hpp"

#include <gtest/gtest.h>

namespace marnow {
namespace {

TEST(AbsorbedNoticeTest, FileFormIsPrettySortedWithPlainSlashesAndOptionalKeysLeftOut) {
    const std::vector<AbsorbedNotice> notices{
        {"ledger.json", "ledgerUnusable", 1700000000, "/s/ledger.json", false, false, "why", std::nullopt},
        {"com.a", "unapproved", 1700000001, "/s/jobs/com.a.json", false, true, std::nullopt, "ab12"},
    };
    const auto bytes = AbsorbedNoticeFile::encode(notices);
    EXPECT_EQ(bytes,
              "{\n"
              "  \"notices\": [\n"
              "    {\n"
              "      \"at\": 1700000000,\n"
              "      \"detail\": \"why\",\n"
              "      \"kind\": \"ledgerUnusable\",\n"
              "      \"label\": \"ledger.json\",\n"
              "      \"plist\": \"/s/ledger.json\",\n"
              "      \"system\": false,\n"
              "      \"wasLoaded\": false\n"
              "    },\n"
              "    {\n"
              "      \"at\": 1700000001,\n"
              "      \"kind\": \"unapproved\",\n"
              "      \"label\": \"com.a\",\n"
              "      \"plist\": \"/s/jobs/com.a.json\",\n"
              "      \"sha256\": \"ab12\",\n"
              "      \"system\": false,\n"
              "      \"wasLoaded\": true\n"
              "    }\n"
              "  ],\n"
              "  \"schema\": 1\n"
              "}\n");
    EXPECT_EQ(AbsorbedNoticeFile::decode(bytes), notices);
}

TEST(AbsorbedNoticeTest, AnythingButASchemaOneListReadsAsEmpty) {
    const char* cases[] = {
        "",
        "not json",
        "[]",
        R"({"schema":2,"notices":[]})",
        R"({"notices":[]})",
        R"({"schema":1})",
        R"({"schema":1,"notices":[{"label":"a","kind":"k","at":1,"plist":"p","system":false}]})",
        R"({"schema":1,"notices":[{"label":"a","kind":"k","at":"1","plist":"p","system":false,"wasLoaded":false}]})",
    };
    for (const char* text : cases) {
        EXPECT_TRUE(AbsorbedNoticeFile::decode(text).empty()) << text;
    }
    const auto read = AbsorbedNoticeFile::decode(
        R"({"schema":1,"extra":0,"notices":[{"label":"a","kind":"k","at":5,"plist":"p","system":true,"wasLoaded":false,"other":1}]})");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], (AbsorbedNotice{"a", "k", 5, "p", true, false, std::nullopt, std::nullopt}));
}

TEST(AbsorbedNoticeTest, MostRecentNoticeSearchesFromTheEnd) {
    const std::vector<AbsorbedNotice> notices{
        {"a", "unapproved", 1, "p", false, false, std::nullopt, "h1"},
        {"b", "unapproved", 2, "p", false, false, std::nullopt, "h2"},
        {"a", "unapproved", 3, "p", false, false, std::nullopt, "h3"},
    };
    const auto* found = mostRecentNotice(notices, [](const AbsorbedNotice& n) { return n.label == "a"; });
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->sha256, "h3");
    EXPECT_EQ(mostRecentNotice(notices, [](const AbsorbedNotice& n) { return n.label == "c"; }), nullptr);
}

}  // namespace
}  // namespace marnow
