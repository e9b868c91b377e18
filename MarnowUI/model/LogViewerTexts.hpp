// What the "Runs and log" sheet decides without Qt: which log streams a job
// offers, the display form of each tail line, and the one-line note about
// the shown log file.
//
// Streams: a path is usable when present, not empty and not "/dev/null".
// Usable standard output and standard error with the same text (compared as
// text, no normalisation) are one stream "output"; otherwise each usable
// path is its own stream, "stdout" and "stderr", in that order.
//
// Display line: at most 4000 characters. A line of more than 4000 Unicode
// scalars keeps its first 3999; the (cut) line is escaped in multi-line
// mode; an escaped text of more than 4000 characters keeps 3999 and "…",
// and a line cut at the scalar step gets "…" after its escaped text.
//
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MarnowUI/model/LogTail.hpp"

namespace marnow::ui {

// In case order, which is the order streams are offered in. (The C library
// reserves the names stdout and stderr, hence the spelling.)
enum class LogStream { stdOut, stdErr, output };

std::string_view logStreamName(LogStream stream) noexcept;
std::optional<LogStream> logStreamFromName(std::string_view name) noexcept;

// The log file of each offered stream.
struct LogPaths {
    std::map<LogStream, std::string> paths;

    // The offered streams in case order: none, [stdout], [stderr],
    // [stdout, stderr] or [output].
    std::vector<LogStream> streams() const;

    static LogPaths of(const std::optional<std::string>& stdoutPath,
                       const std::optional<std::string>& stderrPath);
};

struct LogViewerTexts {
    LogViewerTexts() = delete;

    static constexpr std::size_t maxLineCharacters = 4000;
    static constexpr std::string_view noLogNote = "this job has no log file (its output goes to /dev/null)";
    static constexpr std::string_view emptyLogNote = "the log is empty";

    // "512 bytes", "1.5 KB", "3.0 MB" (1024 and 1048576 based, MB upwards).
    static std::string sizeText(std::int64_t bytes);
    static std::string displayLine(std::string_view line);
    // The note of a shown log file: the path (escaped, at most 300
    // characters) with the tail's problem, or with its size and, when
    // earlier output was left out, how many lines are shown; an empty file
    // says so: "<path> (0 bytes): the log is empty". A root job's log that
    // may not be opened adds the command line's hint: "; a root job's log is
    // root's: read it with sudo".
    static std::string logNote(std::string_view path, const LogTail& tail, bool runsAsRoot = false);
    // The runs list's place when it is empty: "No runs recorded for this
    // job." (a root job's sheet says who runs it in rootNote, whether runs
    // are listed or not).
    static std::string_view noRunsText(bool runsAsRoot);
    // Shown on every root job's sheet: the privileged helper starts the job;
    // the scheduler records each start the helper accepted ("run by the
    // helper"), but learns how it ended only when the helper reports it.
    static constexpr std::string_view rootNote =
        "This job runs as root: the privileged helper starts it. Each start the helper accepted is listed "
        "as run by the helper; how it ended is unknown unless the helper reports it ('marnowctl helper "
        "status' shows whether the helper runs).";
    // A read that did not answer within `seconds`: "<subject> does not
    // answer (no reply within 10 s: the disk or network mount that holds it
    // may be down); Refresh waits for it again". The subject is escaped and
    // cut at 300.
    static std::string notAnsweringNote(std::string_view subject, double seconds);
};

}  // namespace marnow::ui
