/*
 * Checks the pure text side of the log viewer: which streams a job's two log paths give, how sizes
 * are worded, how a line is escaped and cut for display, and the note that goes with a log. The
 * functions work on values alone, so a LogTail is filled in by hand here and no file is read.
 */
#include "MarnowUI/model/LogViewerTexts.hpp"

#include <gtest/gtest.h>

namespace marnow::ui {
namespace {

using Streams = std::vector<LogStream>;
using Path = std::optional<std::string>;

TEST(LogViewerTextsTest, StreamsOfAJob) {
    struct Case {
        Path out;
        Path err;
        Streams streams;
    };
    // A path that is absent, empty or /dev/null gives no stream. Two equal paths merge into the
    // single output stream; they are compared as text, without resolving them.
    const std::vector<Case> cases = {
        {"/l/a", "/l/a", {LogStream::output}},
        {"/l/a", "/l/b", {LogStream::stdOut, LogStream::stdErr}},
        {std::nullopt, "/l/b", {LogStream::stdErr}},
        {"/dev/null", "/l/b", {LogStream::stdErr}},
        {"/l/a", std::nullopt, {LogStream::stdOut}},
        {"/l/a", "", {LogStream::stdOut}},
        {std::nullopt, std::nullopt, {}},
        {"", "/dev/null", {}},
        {"/dev/null", "/dev/null", {}},
        // Two spellings of one file are two streams.
        {"/l/a", "/l//a", {LogStream::stdOut, LogStream::stdErr}},
    };
    for (const Case& c : cases) {
        const LogPaths paths = LogPaths::of(c.out, c.err);
        EXPECT_EQ(paths.streams(), c.streams) << c.out.value_or("-") << " " << c.err.value_or("-");
    }
    const LogPaths merged = LogPaths::of("/l/a", "/l/a");
    EXPECT_EQ(merged.paths.at(LogStream::output), "/l/a");
    EXPECT_EQ(logStreamName(LogStream::stdOut), "stdout");
    EXPECT_EQ(logStreamFromName("stderr"), LogStream::stdErr);
    EXPECT_EQ(logStreamFromName("both"), std::nullopt);
}

TEST(LogViewerTextsTest, SizeTexts) {
    // The unit is chosen from the byte count before rounding: 1048575 is still below one MB, and
    // 1048575 / 1024 rounds to "1024.0 KB". MB is the largest unit, so 2 GiB reads "2048.0 MB".
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0 bytes"},      {512, "512 bytes"},  {1023, "1023 bytes"},
        {1024, "1.0 KB"},    {1536, "1.5 KB"},    {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"}, {3145728, "3.0 MB"}, {2147483648, "2048.0 MB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(LogViewerTexts::sizeText(bytes), text) << bytes;
    }
}

TEST(LogViewerTextsTest, DisplayLinesAreBounded) {
    // The limit is 4000 characters including the ellipsis: 4000 pass whole, while 4001 become 3999
    // and the ellipsis.
    EXPECT_EQ(LogViewerTexts::displayLine(std::string(5000, 'a')), std::string(3999, 'a') + "\u2026");
    EXPECT_EQ(LogViewerTexts::displayLine(std::string(4000, 'a')), std::string(4000, 'a'));
    EXPECT_EQ(LogViewerTexts::displayLine(std::string(4001, 'a')), std::string(3999, 'a') + "\u2026");
    // Escapes may make a short line long.
    EXPECT_EQ(LogViewerTexts::displayLine(std::string(1500, '\x01')), [] {
        // Each control byte becomes four characters, 6000 in all. 999 whole escapes make 3996, and
        // three more characters reach 3999, so the cut may fall inside an escape.
        std::string expected;
        for (int i = 0; i < 999; ++i) {
            expected += "\\x01";
        }
        return expected + "\\x0\u2026";
    }());
    // Tabs stay, other controls become visible.
    EXPECT_EQ(LogViewerTexts::displayLine("a\tb\x1b[0m"), "a\tb\\x1b[0m");
    EXPECT_EQ(LogViewerTexts::displayLine(""), "");
    // Scalars, not bytes, are counted before escaping.
    std::string wide;
    for (int i = 0; i < 4001; ++i) {
        wide += "\u00e9";
    }
    const std::string shown = LogViewerTexts::displayLine(wide);
    EXPECT_TRUE(shown.ends_with("\u00e9\u2026"));
    // 3999 characters of two bytes each, and three bytes for the ellipsis in UTF-8.
    EXPECT_EQ(shown.size(), 3999u * 2 + 3);
}

TEST(LogViewerTextsTest, LogNotes) {
    LogTail tail;
    tail.fileSize = 1536;
    tail.lines = {"a", "b"};
    EXPECT_EQ(LogViewerTexts::logNote("/l/out.log", tail), "/l/out.log (1.5 KB)");
    tail.omitted = true;
    EXPECT_EQ(LogViewerTexts::logNote("/l/out.log", tail),
              "/l/out.log (1.5 KB): showing the last 2 lines; earlier output is not loaded");
    // With a problem set, the note gives the path and the problem but no size. The line feed in
    // the path is escaped, so the note stays on one line.
    LogTail missing;
    missing.problem = "the log file does not exist yet";
    EXPECT_EQ(LogViewerTexts::logNote("/l/new\n.log", missing),
              "/l/new\\n.log: the log file does not exist yet");
    // The path is 401 characters long and is cut to 300: the slash, 298 letters and the ellipsis.
    // substr counts bytes, and the ellipsis takes three, hence 302.
    const std::string longPath = "/" + std::string(400, 'p');
    EXPECT_EQ(LogViewerTexts::logNote(longPath, tail).substr(0, 302), "/" + std::string(298, 'p') + "\u2026");
    // An empty log says so; a file of one empty line is not empty.
    const LogTail empty;
    EXPECT_EQ(LogViewerTexts::logNote("/l/out.log", empty), "/l/out.log (0 bytes): the log is empty");
    // What tells this log from the empty one is its single, empty line.
    LogTail newline;
    newline.fileSize = 1;
    newline.lines = {""};
    EXPECT_EQ(LogViewerTexts::logNote("/l/out.log", newline), "/l/out.log (1 bytes)");
}

}  // namespace
}  // namespace marnow::ui
