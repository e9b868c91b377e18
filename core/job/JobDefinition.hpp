// JobDefinition: the content of one job file, `jobs/<label>.json`, and the
// only code that reads and writes that file.
//
// The record and the records it holds (JobEnvironment, Triggers,
// CalendarEntry, KeepAlive, Limits, Policy, Origin) are plain values: copies
// share nothing, `==` compares every field, `extras` included, recursively.
// Every record but the environment keeps the members of its JSON object that
// the model does not know in `extras` and writes them back unchanged, so a
// file written by a newer version loses nothing here.
//
// The file form: encoded() writes pretty-printed JSON with members sorted by
// name, slashes unescaped and one final line feed; the same definition
// always gives the same bytes (the ledger approves a job by the SHA-256 of
// exactly these bytes). decode() reads at most maxFileBytes; a known member
// that is absent or null takes its default, so a hand-written file may be
// short, while `label` and `argv` are required.
//
// Validation (validate() and the five check groups) never fails and never
// stops early: it returns every ValidationIssue in a fixed order.
//
// Everything here is pure and may run on any thread at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Product.hpp"
#include "core/job/JobEnvironment.hpp"
#include "core/job/Limits.hpp"
#include "core/job/Origin.hpp"
#include "core/job/Policy.hpp"
#include "core/job/Triggers.hpp"
#include "core/job/ValidationIssue.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow {

struct JobDefinition {
    // The schema version the file was written for.
    std::int64_t schemaVersion = CoreInfo::jobSchemaVersion;
    // The job's identifier and the base name of its file.
    std::string label;
    bool enabled = false;
    // Free text from the owner.
    std::string notes;
    // The program (an absolute path) followed by its arguments.
    std::vector<std::string> argv;
    // Where the job starts; defaultWorkingDirectory when absent.
    std::optional<std::string> workingDirectory;
    JobEnvironment env;
    // Files that receive the job's standard output and error; the JSON
    // members `stdout` and `stderr` (named apart here because those names are
    // the C library's stream macros).
    std::optional<std::string> stdoutPath;
    std::optional<std::string> stderrPath;
    Triggers triggers;
    Limits limits;
    Policy policy;
    // Where an imported job came from; absent for jobs created here.
    std::optional<Origin> origin;
    // Members of the job object that the model does not know.
    JSONValue::Object extras;

    // The largest job file decode() reads: 1 MiB.
    static constexpr std::size_t maxFileBytes = 1048576;
    // The folder a job starts in when it names none.
    static constexpr std::string_view defaultWorkingDirectory = "/";

    // Sets schemaVersion to CoreInfo::jobSchemaVersion and leaves `extras`
    // empty; the records passed in keep their own extras. Does not validate.
    JobDefinition(std::string labelIn, std::vector<std::string> argvIn, bool enabledIn, std::string notesIn,
                  std::optional<std::string> workingDirectoryIn, JobEnvironment envIn,
                  std::optional<std::string> stdoutPathIn, std::optional<std::string> stderrPathIn,
                  Triggers triggersIn, Limits limitsIn, Policy policyIn, std::optional<Origin> originIn)
        : label(std::move(labelIn)),
          enabled(enabledIn),
          notes(std::move(notesIn)),
          argv(std::move(argvIn)),
          workingDirectory(std::move(workingDirectoryIn)),
          env(std::move(envIn)),
          stdoutPath(std::move(stdoutPathIn)),
          stderrPath(std::move(stderrPathIn)),
          triggers(std::move(triggersIn)),
          limits(std::move(limitsIn)),
          policy(std::move(policyIn)),
          origin(std::move(originIn)) {}

    friend bool operator==(const JobDefinition&, const JobDefinition&) = default;

    // True when the two are equal in every field except `enabled`.
    bool same(const JobDefinition& other) const;

    // --- The job file ---

    // The bytes of the job file. Throws json::JSONWriteError only for a
    // non-finite double inside an extras value.
    std::string encoded() const;
    // The definition the bytes hold, not validated. Throws
    // JobDefinitionError::tooLarge for more than maxFileBytes bytes (nothing
    // is parsed) and JobDecodingError for bytes that are not the JSON of a
    // job (the error names the member at fault).
    static JobDefinition decode(std::string_view data);
    // decode(), then validation: throws JobDefinitionError::invalid with the
    // error issues when there are any; warnings never fail it.
    static JobDefinition decodeValidated(std::string_view data);

    // The job object as a JSON value (what encoded() writes).
    JSONValue toJSON() const;
    // Reads a job object. Throws JobDecodingError.
    static JobDefinition fromJSON(const JSONValue& value);

    // --- Validation ---

    // The label rule of validation: 1 to 200 bytes of ASCII letters, digits,
    // '.', '_' and '-', beginning with a letter, a digit or '_', and no "..".
    // Callers check a label from outside with it before they build any path
    // from it.
    static bool isValidLabel(std::string_view label) noexcept;

    // Every issue of the five groups below, run in this order.
    std::vector<ValidationIssue> validate() const;

    // The groups, each appending to a list the caller owns. Callers that run
    // them directly run all five in this order.
    void checkSchemaAndLabel(std::vector<ValidationIssue>& issues) const;
    void checkCommandAndPaths(std::vector<ValidationIssue>& issues) const;
    void checkTriggers(std::vector<ValidationIssue>& issues) const;
    void checkLimitsAndPolicy(std::vector<ValidationIssue>& issues) const;
    void checkEnvironment(std::vector<ValidationIssue>& issues) const;
};

}  // namespace marnow
