// LogTail: the last lines of a job's log file, from the bytes read off its
// end (the `tail` control verb).
//
// lastLines(bytes, startedMidFile, n):
//   - decodes the bytes as UTF-8, each ill-formed sequence becoming U+FFFD;
//   - when the bytes do not start at the beginning of the file, drops the
//     partial first line (through the first line feed that is not the second
//     half of a CR LF pair; all is kept when there is none);
//   - splits at every line feed that does not end a CR LF pair (such a pair
//     stays inside its line), keeps empty lines and drops one empty last
//     piece (the text ended with a line feed);
//   - keeps the last n pieces; `truncated` when more were found or the bytes
//     started mid-file.
//
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marnow {

struct LogTail {
    // Bytes read at most from the end of a log.
    static constexpr std::int64_t maxBytes = 65536;

    std::vector<std::string> lines;
    bool truncated = false;

    friend bool operator==(const LogTail&, const LogTail&) = default;

    static LogTail lastLines(std::string_view bytes, bool startedMidFile, std::size_t n);
};

}  // namespace marnow
