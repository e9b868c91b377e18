// Where log lines go. Stands in for the unified log: every message carries
// the subsystem, the category and the message type, which the sink writes in
// front of the line.
//
// The process has one current sink (standard error unless a program or a test
// installs another). Sinks are thread-safe; install() may race with logging
// and either sink gets the message.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {

// The unified log's message types.
enum class LogLevel { Debug, Info, Default, Error };

std::string_view logLevelName(LogLevel level) noexcept;

class LogSink {
  public:
    virtual ~LogSink() = default;
    // Whether messages of this type are kept; callers may skip work when not.
    virtual bool enabled(LogLevel level) const noexcept = 0;
    virtual void write(std::string_view subsystem, std::string_view category, LogLevel level,
                       std::string_view message) noexcept = 0;
};

// Writes "<UTC time> <subsystem> <category> <type> <message>\n" to a file
// descriptor (standard error by default) with one write call per line. Debug
// messages are dropped unless the environment variable MARNOW_LOG_DEBUG is set
// to 1 when the sink is made.
class FileDescriptorLogSink final : public LogSink {
  public:
    explicit FileDescriptorLogSink(int fd = 2);
    bool enabled(LogLevel level) const noexcept override;
    void write(std::string_view subsystem, std::string_view category, LogLevel level,
               std::string_view message) noexcept override;

  private:
    int fd_;
    bool debug_;
};

// Keeps every message in memory; for tests.
class MemoryLogSink final : public LogSink {
  public:
    struct Entry {
        std::string subsystem;
        std::string category;
        LogLevel level;
        std::string message;
    };

    bool enabled(LogLevel) const noexcept override { return true; }
    void write(std::string_view subsystem, std::string_view category, LogLevel level,
               std::string_view message) noexcept override EXCLUDES(mutex_);

    std::vector<Entry> entries() const EXCLUDES(mutex_);
    std::vector<std::string> messages() const EXCLUDES(mutex_);
    // True when some message contains `text`.
    bool contains(std::string_view text) const EXCLUDES(mutex_);
    void clear() EXCLUDES(mutex_);

  private:
    mutable Mutex mutex_;
    std::vector<Entry> entries_ GUARDED_BY(mutex_);
};

namespace LogSinks {
// The current sink; never null.
std::shared_ptr<LogSink> current();
// Replaces the current sink; null restores standard error. Returns the old one.
std::shared_ptr<LogSink> install(std::shared_ptr<LogSink> sink);
}  // namespace LogSinks

// Installs a sink for the lifetime of this object and restores the previous
// one after; for tests.
class ScopedLogSink {
  public:
    explicit ScopedLogSink(std::shared_ptr<LogSink> sink) : previous_(LogSinks::install(std::move(sink))) {}
    ~ScopedLogSink() { LogSinks::install(std::move(previous_)); }
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;

  private:
    std::shared_ptr<LogSink> previous_;
};

// A handle bound to a subsystem and a category, as a unified-log handle is.
// Components whose messages have their own formats (the launcher, the exec
// shim) write through it directly; everyone else goes through TesselLog.
class UnifiedLog {
  public:
    UnifiedLog(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }
    bool enabled(LogLevel level) const noexcept { return LogSinks::current()->enabled(level); }
    void write(LogLevel level, std::string_view message) const noexcept;

  private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace marnow
