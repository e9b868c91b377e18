#include "MarnowUI/model/LogViewerTexts.hpp"

#include <array>
#include <charconv>
#include <cstdio>

#include "MarnowUI/model/DisplayText.hpp"
#include "cli/CtlText.hpp"
#include "core/text/SafeText.hpp"

namespace marnow::ui {

std::string_view logStreamName(LogStream stream) noexcept {
    switch (stream) {
        case LogStream::stdOut:
            return "stdout";
        case LogStream::stdErr:
            return "stderr";
        case LogStream::output:
            return "output";
    }
    return "output";
}

std::optional<LogStream> logStreamFromName(std::string_view name) noexcept {
    for (LogStream stream : {LogStream::stdOut, LogStream::stdErr, LogStream::output}) {
        if (logStreamName(stream) == name) {
            return stream;
        }
    }
    return std::nullopt;
}

std::vector<LogStream> LogPaths::streams() const {
    std::vector<LogStream> streams;
    for (const auto& [stream, path] : paths) {
        streams.push_back(stream);
    }
    return streams;
}

LogPaths LogPaths::of(const std::optional<std::string>& stdoutPath,
                      const std::optional<std::string>& stderrPath) {
    const auto usable = [](const std::optional<std::string>& path) {
        return path && !path->empty() && *path != "/dev/null";
    };
    LogPaths result;
    bool merged = false;
    if (usable(stdoutPath)) {
        if (usable(stderrPath) && *stdoutPath == *stderrPath) {
            result.paths[LogStream::output] = *stdoutPath;
            merged = true;
        } else {
            result.paths[LogStream::stdOut] = *stdoutPath;
        }
    }
    if (usable(stderrPath) && !merged) {
        result.paths[LogStream::stdErr] = *stderrPath;
    }
    return result;
}

std::string LogViewerTexts::sizeText(std::int64_t bytes) {
    if (bytes <= 1023) {
        return std::to_string(bytes) + " bytes";
    }
    const bool megabytes = bytes >= 1048576;
    const double value = static_cast<double>(bytes) / (megabytes ? 1048576.0 : 1024.0);
    std::array<char, 64> buffer{};
    const auto done =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 1);
    return std::string(buffer.data(), done.ptr) + (megabytes ? " MB" : " KB");
}

std::string LogViewerTexts::displayLine(std::string_view line) {
    // Keep the first 3999 scalars of a longer line (a scalar starts at every
    // byte that is not a continuation byte; the line is valid UTF-8).
    std::size_t scalars = 0;
    std::size_t cutAt = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
            if (scalars == maxLineCharacters - 1) {
                cutAt = i;
            }
            ++scalars;
        }
    }
    const bool cut = scalars > maxLineCharacters;
    const std::string escaped = SafeText::escape(cut ? line.substr(0, cutAt) : line, true);
    if (escaped.size() > maxLineCharacters && ctltext::graphemeCount(escaped) > maxLineCharacters) {
        return ctltext::leadingGraphemes(escaped, maxLineCharacters - 1) + std::string(DisplayText::ellipsis);
    }
    if (cut) {
        return escaped + std::string(DisplayText::ellipsis);
    }
    return escaped;
}

std::string LogViewerTexts::logNote(std::string_view path, const LogTail& tail, bool runsAsRoot) {
    std::string note = DisplayText::plain(path, 300);
    if (tail.problem) {
        note += ": " + *tail.problem;
        if (tail.denied && runsAsRoot) {
            // The helper creates a root job's logs root's alone.
            note += "; a root job's log is root's: read it with sudo";
        }
        return note;
    }
    note += " (" + sizeText(tail.fileSize) + ")";
    if (tail.fileSize == 0 && tail.lines.empty()) {
        return note + ": " + std::string(emptyLogNote);
    }
    if (tail.omitted) {
        note += ": showing the last " + std::to_string(tail.lines.size()) +
                " lines; earlier output is not loaded";
    }
    return note;
}

std::string_view LogViewerTexts::noRunsText(bool runsAsRoot) {
    (void)runsAsRoot;  // a root job's sheet says more in rootNote, always shown
    return "No runs recorded for this job.";
}

std::string LogViewerTexts::notAnsweringNote(std::string_view subject, double seconds) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.0f", seconds);
    return DisplayText::plain(subject, 300) + " does not answer (no reply within " + limit +
           " s: the disk or network mount that holds it may be down); Refresh waits for it again";
}

}  // namespace marnow::ui
