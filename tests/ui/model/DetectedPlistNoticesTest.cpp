#include "MarnowUI/model/DetectedPlistNotices.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json/JSON.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/ui/support/SupportFixture.hpp"

namespace marnow::ui {
namespace {

using test::SupportFixture;

JSONValue parsed(std::string_view text) {
    json::ParseResult result = json::parse(text);
    EXPECT_TRUE(result.ok()) << text;
    return std::move(result).value();
}

std::vector<DetectedPlistItem> selectFrom(std::string_view absorbed,
                                          const std::vector<std::string>& dismissed) {
    const JSONValue list = parsed(absorbed);
    return DetectedPlistNotices::select(list.asArray(), dismissed);
}

DetectedPlistItem item(std::string label, std::string plist, std::int64_t at, bool system = false) {
    return {std::move(label), std::move(plist), at, system};
}

TEST(DetectedPlistNotices, TheNewestNoticePerPathCountsUnlessDismissed) {
    const std::string twoForOnePath = R"([
        {"kind":"detectedPlist","label":"x","plist":"/p/x.plist","at":100},
        {"kind":"detectedPlist","label":"x","plist":"/p/x.plist","at":200,"system":true}])";
    struct Case {
        const char* name;
        std::vector<std::string> dismissed;
        std::vector<DetectedPlistItem> expected;
    };
    const std::vector<Case> cases = {
        {"nothing dismissed", {}, {item("x", "/p/x.plist", 200, true)}},
        {"older dismissed", {"/p/x.plist#100"}, {item("x", "/p/x.plist", 200, true)}},
        {"newer dismissed", {"/p/x.plist#200"}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(selectFrom(twoForOnePath, c.dismissed), c.expected) << c.name;
    }
}

TEST(DetectedPlistNotices, OnlyWellFormedDetectedPlistNoticesAreKept) {
    const auto items = selectFrom(R"([
        {"kind":"detectedPlist","label":"float","plist":"/p/f.plist","at":100.5},
        {"kind":"detectedPlist","label":"floatWhole","plist":"/p/g.plist","at":1e2},
        {"kind":"absorbed","label":"other","plist":"/p/o.plist","at":100},
        {"kind":"detectedPlist","label":7,"plist":"/p/n.plist","at":100},
        {"kind":"detectedPlist","label":"nopath","at":100},
        {"kind":"detectedPlist","label":"sysString","plist":"/p/s.plist","at":50,"system":"true"},
        "detectedPlist",
        {"kind":"detectedPlist","label":"a","plist":"/p/a.plist","at":300},
        {"kind":"detectedPlist","label":"b","plist":"/p/b.plist","at":300}])",
                                  {});
    EXPECT_EQ(items,
              (std::vector<DetectedPlistItem>{item("b", "/p/b.plist", 300), item("a", "/p/a.plist", 300),
                                              item("sysString", "/p/s.plist", 50)}));
    EXPECT_EQ(items[0].id(), "/p/b.plist#300");
}

TEST(DetectedPlistNotices, AnswersWithoutANoticeList) {
    const auto with = [](JSONValue result) {
        return CtlSendResult(IPCResponse::success("x", std::move(result)));
    };
    EXPECT_NE(DetectedPlistNotices::absorbedList(with(JSONValue::object({{"absorbed", JSONValue::array()}}))),
              nullptr);
    EXPECT_EQ(DetectedPlistNotices::absorbedList(with(JSONValue::object())), nullptr);
    EXPECT_EQ(DetectedPlistNotices::absorbedList(with(JSONValue::object({{"absorbed", "x"}}))), nullptr);
    EXPECT_EQ(DetectedPlistNotices::absorbedList(with(JSONValue::array())), nullptr);
    EXPECT_EQ(DetectedPlistNotices::absorbedList(
                  CtlSendResult(IPCResponse::failure("x", IPCError(IPCErrorCode::rateLimited, "slow down")))),
              nullptr);
    EXPECT_EQ(DetectedPlistNotices::absorbedList(CtlSendResult(CtlTransportError::unreachable("no daemon"))),
              nullptr);
}

class DismissedFileTest : public ::testing::Test {
  protected:
    marnow::test::TempDir dir{"ui-dismissed"};
    std::string path = DetectedPlistNotices::dismissedPath(dir.path());
};

TEST_F(DismissedFileTest, TheFileHasTheGoldenBytesAndMode0600) {
    DetectedPlistNotices::dismiss(
        path,
        {item("com.vendor.updater", "/Users/me/Library/LaunchAgents/com.vendor.updater.plist", 1740000000),
         item("org.example.sync", "/Library/LaunchDaemons/org.example.sync.plist", 1740000100, true)});
    EXPECT_EQ(SupportFixture::readFile(path),
              SupportFixture::readFile(std::string(MARNOW_SOURCE_DIR) +
                                       "/tests/ui/golden/dismissed-detected-plists.json"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(DetectedPlistNotices::readDismissed(path),
              (std::vector<std::string>{"/Users/me/Library/LaunchAgents/com.vendor.updater.plist#1740000000",
                                        "/Library/LaunchDaemons/org.example.sync.plist#1740000100"}));
}

TEST_F(DismissedFileTest, AnEmptyDismissalTouchesNothing) {
    DetectedPlistNotices::dismiss(path, {});
    struct stat st {};
    EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST_F(DismissedFileTest, TheFileKeepsTheLast500) {
    std::vector<std::string> ids;
    for (int i = 0; i < 499; ++i) {
        ids.push_back("/p/" + std::to_string(i) + ".plist#1");
    }
    SupportFixture::writeFile(path, DetectedPlistNotices::encodeDismissed(ids));
    // One already dismissed counts once.
    DetectedPlistNotices::dismiss(path, {item("a", "/p/a.plist", 1), item("b", "/p/b.plist", 1),
                                         item("0", "/p/0.plist", 1), item("c", "/p/c.plist", 1)});
    const std::vector<std::string> now = DetectedPlistNotices::readDismissed(path);
    ASSERT_EQ(now.size(), 500u);
    EXPECT_EQ(now.front(), "/p/2.plist#1");
    EXPECT_EQ(now[496], "/p/498.plist#1");
    EXPECT_EQ((std::vector<std::string>(now.end() - 3, now.end())),
              (std::vector<std::string>{"/p/a.plist#1", "/p/b.plist#1", "/p/c.plist#1"}));
}

TEST_F(DismissedFileTest, ForeignFilesReadAsEmptyAndAreReplaced) {
    const std::vector<std::string> foreign = {
        R"({"ids":["/p/x.plist#1"],"schema":2})",
        R"({"ids":["/p/x.plist#1"]})",
        R"({"ids":["/p/x.plist#1", 3],"schema":1})",
        R"({"ids":"/p/x.plist#1","schema":1})",
        R"({"ids":["/p/x.plist#1"],"schema":1.0})",
        R"(["/p/x.plist#1"])",
        "not json",
    };
    for (const std::string& bytes : foreign) {
        SupportFixture::writeFile(path, bytes);
        EXPECT_TRUE(DetectedPlistNotices::readDismissed(path).empty()) << bytes;
    }
    SupportFixture::writeFile(path, foreign[0]);
    DetectedPlistNotices::dismiss(path, {item("y", "/p/y.plist", 5)});
    EXPECT_EQ(SupportFixture::readFile(path),
              "{\n  \"ids\" : [\n    \"/p/y.plist#5\"\n  ],\n  \"schema\" : 1\n}\n");
}

TEST_F(DismissedFileTest, AMissingFolderIsNotCreated) {
    const std::string inside = dir.path() + "/gone/dismissed-detected-plists.json";
    DetectedPlistNotices::dismiss(inside, {item("y", "/p/y.plist", 5)});
    struct stat st {};
    EXPECT_NE(::stat((dir.path() + "/gone").c_str(), &st), 0);
    EXPECT_TRUE(DetectedPlistNotices::readDismissed(inside).empty());
}

}  // namespace
}  // namespace marnow::ui
