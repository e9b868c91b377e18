/*
 * Condenses the raw bytes of a job file into an OnDisk row and turns store errors into one-line
 * reasons. The hash, size and ledger check use the bytes themselves, while the other fields come
 * from the decoded job, so a file that fails to decode still gets a row.
 */
#include "core/store/JobReview.hpp"

#include <algorithm>

#include "core/job/JobDefinition.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "core/store/ReviewSchedule.hpp"

namespace marnow {

OnDisk summarizeJobFile(std::string_view label, std::string_view bytes, const HashLedger* ledger) {
    OnDisk row;
    row.label = std::string(label);
    row.sha256 = LedgerHash::sha256Hex(bytes);
    row.size = static_cast<std::int64_t>(bytes.size());

    std::optional<JobDefinition> job;
    // A decoding failure is a result to report, not an error for the caller, so it ends as an
    // empty `job`.
    try {
        job = JobDefinition::decode(bytes);
    } catch (const std::exception&) {
        job.reset();
    }

    // The argv, env and path fields stay empty here, and `enabled` stays absent.
    if (!job) {
        row.program = "-";
        row.runAs = "-";
        row.schedule = "-";
        row.problems = {"not valid JSON for a job"};
    } else {
        row.program = job->argv.empty() ? "-" : job->argv.front();
        row.argv = job->argv;
        row.workingDirectory = job->workingDirectory;
        row.stdoutPath = job->stdoutPath;
        row.stderrPath = job->stderrPath;
        row.runAs = job->policy.runAs == RunAs::root ? "root" : "user";
        row.schedule = reviewScheduleText(job->triggers);
        row.enabled = job->enabled;

        // The environment map is ordered by name already.
        for (const auto& [name, value] : job->env.values) {
            // Both lists grow in the same turn, so envKeys[i] names env[i].
            row.envKeys.push_back(name);
            EnvItem item{name, std::nullopt, std::nullopt};
            if (const auto* literal = value.ifLiteral()) {
                item.value = *literal;
            } else if (const auto* reference = value.ifKeychain()) {
                item.keychainAccount = reference->account;
            }
            row.env.push_back(std::move(item));
        }

        // The row keeps the label asked for; a different one inside the file makes it invalid.
        if (job->label != label) {
            row.problems.push_back("label '" + job->label + "' does not match the file name");
        }
        constexpr std::string_view kEnvPrefix = "env.";
        for (const auto& issue : job->validate()) {
            // Recorded whatever the issue's severity. The path "env.API_TOKEN" yields "API_TOKEN".
            if (issue.code == ValidationIssue::Code::envInlineSecret && issue.path.starts_with(kEnvPrefix)) {
                row.secretLiteralNames.push_back(issue.path.substr(kEnvPrefix.size()));
            }
            if (issue.isError()) {
                row.problems.push_back(issue.summary());
            }
        }
        std::sort(row.secretLiteralNames.begin(), row.secretLiteralNames.end());
    }

    // A null ledger stops the test before the call and leaves the row unapproved.
    row.approved = ledger != nullptr && ledger->approves(label, bytes);
    row.valid = row.problems.empty();
    return row;
}

std::string reviewReason(const JobStoreError& error) {
    switch (error.kind()) {
        case JobStoreError::Kind::notFound:
            return error.text() + " disappeared while being read";
        case JobStoreError::Kind::exists:
            return error.text() + " exists";
        case JobStoreError::Kind::invalid: {
            std::string joined;
            for (const auto& line : error.lines()) {
                // Lines {"file x", "a", "b"} give "a; b"; if every line starts with "file ", the
                // reason is empty.
                if (line.starts_with("file ")) {
                    continue;
                }
                if (!joined.empty()) {
                    joined += "; ";
                }
                joined += line;
            }
            return joined;
        }
        case JobStoreError::Kind::io:
        case JobStoreError::Kind::conflict:
        case JobStoreError::Kind::unapproved:
            return error.text();
    }
    // Reached only for a kind outside the listed ones.
    return error.text();
}

// For callers that hold just a std::exception. The cast finds the real type, and the inner call
// then picks the JobStoreError overload, so it does not recurse.
std::string reviewReason(const std::exception& error) {
    if (const auto* store = dynamic_cast<const JobStoreError*>(&error)) {
        return reviewReason(*store);
    }
    return error.what();
}

}  // namespace marnow
