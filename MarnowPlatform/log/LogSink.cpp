#include "MarnowPlatform/log/LogSink.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <atomic>
#include <cstdio>

#include "MarnowPlatform/fs/WriteAll.hpp"

namespace marnow {

std::string_view logLevelName(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Default:
            return "default";
        case LogLevel::Error:
            return "error";
    }
    return "default";
}

FileDescriptorLogSink::FileDescriptorLogSink(int fd) : fd_(fd) {
    const char* debug = std::getenv("MARNOW_LOG_DEBUG");  // NOLINT(concurrency-mt-unsafe)
    debug_ = debug != nullptr && std::string_view(debug) == "1";
}

bool FileDescriptorLogSink::enabled(LogLevel level) const noexcept {
    return level != LogLevel::Debug || debug_;
}

void FileDescriptorLogSink::write(std::string_view subsystem, std::string_view category, LogLevel level,
                                  std::string_view message) noexcept {
    if (!enabled(level)) {
        return;
    }
    try {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tm utc{};
        gmtime_r(&now.tv_sec, &utc);
        char stamp[40];
        const int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ",
                                    utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                    utc.tm_sec, now.tv_nsec / 1000000);
        std::string line;
        line.reserve(message.size() + 96);
        line.append(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
        line += ' ';
        line += subsystem;
        line += ' ';
        line += category;
        line += ' ';
        line += logLevelName(level);
        line += ' ';
        line += message;
        line += '\n';
        writeAll(fd_, line);
    } catch (...) {
        // Logging never fails its caller.
    }
}

void MemoryLogSink::write(std::string_view subsystem, std::string_view category, LogLevel level,
                          std::string_view message) noexcept {
    try {
        const MutexLock lock(mutex_);
        entries_.push_back(Entry{std::string(subsystem), std::string(category), level, std::string(message)});
    } catch (...) {
    }
}

std::vector<MemoryLogSink::Entry> MemoryLogSink::entries() const {
    const MutexLock lock(mutex_);
    return entries_;
}

std::vector<std::string> MemoryLogSink::messages() const {
    const MutexLock lock(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) {
        out.push_back(e.message);
    }
    return out;
}

bool MemoryLogSink::contains(std::string_view text) const {
    const MutexLock lock(mutex_);
    for (const auto& e : entries_) {
        if (e.message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void MemoryLogSink::clear() {
    const MutexLock lock(mutex_);
    entries_.clear();
}

namespace {

std::shared_ptr<LogSink>& defaultSink() {
    static std::shared_ptr<LogSink> sink = std::make_shared<FileDescriptorLogSink>(2);
    return sink;
}

std::atomic<std::shared_ptr<LogSink>>& currentSlot() {
    static std::atomic<std::shared_ptr<LogSink>> slot{defaultSink()};
    return slot;
}

}  // namespace

namespace LogSinks {

std::shared_ptr<LogSink> current() {
    return currentSlot().load();
}

std::shared_ptr<LogSink> install(std::shared_ptr<LogSink> sink) {
    if (!sink) {
        sink = defaultSink();
    }
    return currentSlot().exchange(std::move(sink));
}

}  // namespace LogSinks

void UnifiedLog::write(LogLevel level, std::string_view message) const noexcept {
    const auto sink = LogSinks::current();
    if (sink->enabled(level)) {
        sink->write(subsystem_, category_, level, message);
    }
}

}  // namespace marnow
