/*
 * Checks the text TesselLog renders for an event with fields, through a table of exact lines, and
 * the level each logging call reaches in a MemoryLogSink that ScopedLogSink puts in place.
 */
#include <gtest/gtest.h>

#include <memory>

#include "MarnowPlatform/log/TesselLog.hpp"

namespace marnow {
namespace {

TEST(TesselLogRender, LinesMatchTheirTable) {
    struct Case {
        const char* event;
        LogFields fields;
        const char* line;
    };
    const Case cases[] = {
        {"daemon.started", {}, "daemon.started"},
        {"job.exit", {{"pid", "42"}, {"label", "com.example.job"}}, "job.exit label=com.example.job pid=42"},
        {"e",
         {{"v",
           "a b\tc\xC2\xA0"
           "d"}},
         "e v=\"a b\\tc\xC2\xA0"
         "d\""},
        {"e", {{"v", "x=y"}}, "e v=\"x=y\""},
        {"e", {{"v", "say \"hi\""}}, "e v=\"say \\\"hi\\\"\""},
        {"e", {{"v", "back\\slash"}}, "e v=\"back\\\\slash\""},
        {"e", {{"v", "esc\x1b[0m"}}, "e v=\"esc\\u{1b}[0m\""},
        {"e", {{"v", "nul\x01"}}, "e v=\"nul\\u{1}\""},
        {"e", {{"v", "del\x7f"}}, "e v=\"del\\u{7f}\""},
        {"e", {{"v", "cr\r\nlf"}}, "e v=\"cr\\r\\nlf\""},
        {"e", {{"v", ""}}, "e v=\"\""},
        {"e",
         {{"v",
           "Gr\xC3\xBC\xC3\x9F"
           "e-/.,:;!?"}},
         "e v=Gr\xC3\xBC\xC3\x9F"
         "e-/.,:;!?"},
        // C1 controls stay bare, except U+0085 which is whitespace.
        {"e", {{"v", "c1\xC2\x9B"}}, "e v=c1\xC2\x9B"},
        {"e", {{"v", "nel\xC2\x85"}}, "e v=\"nel\xC2\x85\""},
        {"e", {{"v", "ls\xE2\x80\xA8"}}, "e v=\"ls\xE2\x80\xA8\""},
        {"e", {{"b", "2"}, {"a", "1"}, {"B", "0"}}, "e B=0 a=1 b=2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TesselLog::render(c.event, c.fields), c.line);
    }
}

TEST(TesselLogLevels, WarningIsWrittenAsError) {
    auto sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped(sink);
    const TesselLog log = makeModuleLogger("daemon");
    // The same event goes out as warning and as error so that the two entries can be compared:
    // level and text match, so a reader of the log cannot tell them apart.
    log.warning("a.b", {{"k", "v"}});
    log.error("a.b", {{"k", "v"}});
    log.notice("n");
    log.info("i");
    log.debug("d");
    const auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 5U);
    EXPECT_EQ(entries[0].level, LogLevel::Error);
    EXPECT_EQ(entries[1].level, LogLevel::Error);
    EXPECT_EQ(entries[0].message, entries[1].message);
    EXPECT_EQ(entries[2].level, LogLevel::Default);
    EXPECT_EQ(entries[3].level, LogLevel::Info);
    EXPECT_EQ(entries[4].level, LogLevel::Debug);
    EXPECT_EQ(entries[0].subsystem, "com.tandry.quillon");
    EXPECT_EQ(entries[0].category, "daemon");
}

}  // namespace
}  // namespace marnow
