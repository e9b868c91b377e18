#include "core/daemon/LogTail.hpp"

#include <gtest/gtest.h>

namespace marnow {
namespace {

using Lines = std::vector<std::string>;

TEST(LogTailTest, SplitsKeepsEmptyLinesAndCountsTruncation) {
    struct Case {
        std::string bytes;
        bool midFile;
        std::size_t n;
        Lines lines;
        bool truncated;
    };
    const Case cases[] = {
        {"a\nb\nc\n", false, 2, {"b", "c"}, true},
        {"a\nb\nc\n", false, 3, {"a", "b", "c"}, false},
        {"a\nb\nc\n", false, 500, {"a", "b", "c"}, false},
        {"a\n\nb", false, 10, {"a", "", "b"}, false},
        {"\n", false, 10, {""}, false},
        {"", false, 10, {}, false},
        // CR LF pairs stay inside their line.
        {"one\r\ntwo\r\n", false, 10, {"one\r\ntwo\r\n"}, false},
        // Mid-file: the partial first line goes, and the answer is truncated.
        {"tial\nx\ny\n", true, 10, {"x", "y"}, true},
        // Mid-file without any line feed: everything is one line.
        {"abcdef", true, 10, {"abcdef"}, true},
        // Mid-file: the CR LF of the partial line is no split point either.
        {"p\r\nq\nr", true, 10, {"r"}, true},
    };
    for (const auto& c : cases) {
        const auto tail = LogTail::lastLines(c.bytes, c.midFile, c.n);
        EXPECT_EQ(tail.lines, c.lines) << c.bytes;
        EXPECT_EQ(tail.truncated, c.truncated) << c.bytes;
    }
}

TEST(LogTailTest, InvalidUTF8BecomesReplacementCharacters) {
    const auto tail = LogTail::lastLines(std::string("ok \xFF\n\xE2\x82\n"), false, 10);
    EXPECT_EQ(tail.lines, (Lines{"ok \xEF\xBF\xBD", "\xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace marnow
