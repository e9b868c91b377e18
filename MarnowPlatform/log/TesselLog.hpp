// TesselLog: the structured logger of every component. An event is a dotted
// name plus string fields, written as one line:
//
//     job.enabled.changed enabled=true label=com.example.backup
//
// Keys are sorted; a value is quoted (with escapes) only when it holds
// whitespace, '"', '=', '\' or a control character, and an empty value is
// written as "". Levels map to the unified log's message types: notice is
// "default", and warning is written at the error type exactly as error is.
//
// Copyable, stateless, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "MarnowPlatform/log/LogSink.hpp"

namespace marnow {

using LogFields = std::map<std::string, std::string, std::less<>>;

class TesselLog {
  public:
    TesselLog(std::string category, std::string subsystem);

    static std::string render(std::string_view event, const LogFields& fields = {});

    void debug(std::string_view event, const LogFields& fields = {}) const {
        emit(LogLevel::Debug, event, fields);
    }
    void info(std::string_view event, const LogFields& fields = {}) const {
        emit(LogLevel::Info, event, fields);
    }
    void notice(std::string_view event, const LogFields& fields = {}) const {
        emit(LogLevel::Default, event, fields);
    }
    void warning(std::string_view event, const LogFields& fields = {}) const {
        emit(LogLevel::Error, event, fields);
    }
    void error(std::string_view event, const LogFields& fields = {}) const {
        emit(LogLevel::Error, event, fields);
    }

    const UnifiedLog& logger() const noexcept { return logger_; }

  private:
    void emit(LogLevel level, std::string_view event, const LogFields& fields) const noexcept;
    UnifiedLog logger_;
};

// A logger for subsystem Product.bundleId and the given category.
TesselLog makeModuleLogger(std::string category);

}  // namespace marnow
