// ValidationIssue: one finding of job-file validation: its severity, a stable
// code for programs to match on, the path of the offending member in the job
// file ("triggers.calendar[0].minute", "env.API_TOKEN") and a one-line
// message for people.
//
// A job file with at least one issue of severity error is invalid; warnings
// never block anything. The codes, their severities, the paths and the
// messages are external vocabulary (control replies, marnowctl output, the
// app): they are produced exactly by JobDefinition::validate().
//
// JSON form: {"code", "message", "path", "severity"}, all strings; reading
// needs all four, refuses a code or severity that names no case, and ignores
// other members. A list of issues is an array in list order.
//
// Plain values; safe to read from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/job/RawValue.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow {

struct ValidationIssue {
    enum class Severity { error, warning };

    // In this fixed order; the raw value of a case is its name.
    enum class Code {
        schemaVersionInvalid,
        schemaVersionNewer,
        labelInvalid,
        labelReserved,
        argvEmpty,
        argvProgramNotAbsolute,
        workingDirectoryNotAbsolute,
        logPathNotAbsolute,
        logPathOnVolume,
        watchPathInvalid,
        intervalNotPositive,
        calendarOutOfRange,
        calendarEntryEmpty,
        calendarDateUnreachable,
        noTrigger,
        intervalWithAtStart,
        niceOutOfRange,
        throttleNegative,
        exitTimeoutNegative,
        exitTimeoutZero,
        logRotationInvalid,
        catchUpWindowInvalid,
        quitSentinelNotAbsolute,
        keepNativeEnabled,
        keepNativeEmpty,
        sessionTypeUnknown,
        sessionTypeNotAqua,
        envKeyInvalid,
        envInlineSecret,
        envKeychainAccountEmpty,
        keepAlivePathNotAbsolute,
        requiresTCPInvalid,
        benignExitCodesInvalid,
        originShaInvalid,
        rootProgramNotAbsolute,
        rootNeedsOwnerApproval,
    };
    static constexpr std::size_t codeCount = 36;

    Severity severity;
    Code code;
    std::string path;
    std::string message;

    // Plain construction; any values are accepted.
    ValidationIssue(Severity severityIn, Code codeIn, std::string pathIn, std::string messageIn)
        : severity(severityIn), code(codeIn), path(std::move(pathIn)), message(std::move(messageIn)) {}

    // The severity every issue of `code` carries: warning for
    // schemaVersionNewer, logPathOnVolume, calendarEntryEmpty,
    // calendarDateUnreachable, intervalWithAtStart, exitTimeoutZero,
    // sessionTypeNotAqua and rootNeedsOwnerApproval; error for the others.
    static constexpr Severity severityOf(Code code) noexcept;

    bool isError() const noexcept { return severity == Severity::error; }
    // The path, ": " and the message: how the daemon and marnowctl show an
    // issue on one line.
    std::string summary() const { return path + ": " + message; }

    // The issues of severity error, in their order.
    static std::vector<ValidationIssue> errors(const std::vector<ValidationIssue>& issues);
    static bool containsError(const std::vector<ValidationIssue>& issues) noexcept;

    JSONValue toJSON() const;
    // Throws JobDecodingError.
    static ValidationIssue fromJSON(const JSONValue& value);
    static JSONValue listToJSON(const std::vector<ValidationIssue>& issues);
    // Throws JobDecodingError; the path of the error names the element.
    static std::vector<ValidationIssue> listFromJSON(const JSONValue& value);

    friend bool operator==(const ValidationIssue&, const ValidationIssue&) = default;
};

template <>
struct RawValues<ValidationIssue::Severity> {
    static constexpr std::string_view typeName = "ValidationIssue.Severity";
    static constexpr std::array<std::pair<ValidationIssue::Severity, std::string_view>, 2> cases{{
        {ValidationIssue::Severity::error, "error"},
        {ValidationIssue::Severity::warning, "warning"},
    }};
};

template <>
struct RawValues<ValidationIssue::Code> {
    using C = ValidationIssue::Code;
    static constexpr std::string_view typeName = "ValidationIssue.Code";
    static constexpr std::array<std::pair<C, std::string_view>, ValidationIssue::codeCount> cases{{
        {C::schemaVersionInvalid, "schemaVersionInvalid"},
        {C::schemaVersionNewer, "schemaVersionNewer"},
        {C::labelInvalid, "labelInvalid"},
        {C::labelReserved, "labelReserved"},
        {C::argvEmpty, "argvEmpty"},
        {C::argvProgramNotAbsolute, "argvProgramNotAbsolute"},
        {C::workingDirectoryNotAbsolute, "workingDirectoryNotAbsolute"},
        {C::logPathNotAbsolute, "logPathNotAbsolute"},
        {C::logPathOnVolume, "logPathOnVolume"},
        {C::watchPathInvalid, "watchPathInvalid"},
        {C::intervalNotPositive, "intervalNotPositive"},
        {C::calendarOutOfRange, "calendarOutOfRange"},
        {C::calendarEntryEmpty, "calendarEntryEmpty"},
        {C::calendarDateUnreachable, "calendarDateUnreachable"},
        {C::noTrigger, "noTrigger"},
        {C::intervalWithAtStart, "intervalWithAtStart"},
        {C::niceOutOfRange, "niceOutOfRange"},
        {C::throttleNegative, "throttleNegative"},
        {C::exitTimeoutNegative, "exitTimeoutNegative"},
        {C::exitTimeoutZero, "exitTimeoutZero"},
        {C::logRotationInvalid, "logRotationInvalid"},
        {C::catchUpWindowInvalid, "catchUpWindowInvalid"},
        {C::quitSentinelNotAbsolute, "quitSentinelNotAbsolute"},
        {C::keepNativeEnabled, "keepNativeEnabled"},
        {C::keepNativeEmpty, "keepNativeEmpty"},
        {C::sessionTypeUnknown, "sessionTypeUnknown"},
        {C::sessionTypeNotAqua, "sessionTypeNotAqua"},
        {C::envKeyInvalid, "envKeyInvalid"},
        {C::envInlineSecret, "envInlineSecret"},
        {C::envKeychainAccountEmpty, "envKeychainAccountEmpty"},
        {C::keepAlivePathNotAbsolute, "keepAlivePathNotAbsolute"},
        {C::requiresTCPInvalid, "requiresTCPInvalid"},
        {C::benignExitCodesInvalid, "benignExitCodesInvalid"},
        {C::originShaInvalid, "originShaInvalid"},
        {C::rootProgramNotAbsolute, "rootProgramNotAbsolute"},
        {C::rootNeedsOwnerApproval, "rootNeedsOwnerApproval"},
    }};
};

constexpr ValidationIssue::Severity ValidationIssue::severityOf(Code code) noexcept {
    switch (code) {
        case Code::schemaVersionNewer:
        case Code::logPathOnVolume:
        case Code::calendarEntryEmpty:
        case Code::calendarDateUnreachable:
        case Code::intervalWithAtStart:
        case Code::exitTimeoutZero:
        case Code::sessionTypeNotAqua:
        case Code::rootNeedsOwnerApproval:
            return Severity::warning;
        default:
            return Severity::error;
    }
}

}  // namespace marnow
