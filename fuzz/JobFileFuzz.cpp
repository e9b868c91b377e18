// Any bytes given to the job-file reader either fail with JobDecodingError
// or JobDefinitionError (with a message), or give a job that validates
// twice alike, encodes to stable bytes and reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/job/JobDecodingError.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/job/JobDefinitionError.hpp"
#include "core/job/TCPEndpoint.hpp"
#include "core/json/JSON.hpp"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace marnow;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The endpoint parser sees every input too; what it accepts describes
    // itself as a text it accepts again.
    if (const auto endpoint = TCPEndpoint::parse(bytes)) {
        check(endpoint->port > 0 && !endpoint->host.empty());
        check(TCPEndpoint::parse(endpoint->description()) == endpoint);
    }

    std::optional<JobDefinition> job;
    try {
        job = JobDefinition::decode(bytes);
    } catch (const JobDecodingError& e) {
        check(!e.description().empty() &&
              std::string_view(e.what()).starts_with("cannot read the job file: "));
        return 0;
    } catch (const JobDefinitionError& e) {
        check(e.kind() == JobDefinitionError::Kind::tooLarge && e.message()[0] != '\0');
        return 0;
    }

    const auto issues = job->validate();
    check(job->validate() == issues);
    for (const ValidationIssue& issue : issues) {
        check(!issue.message.empty());
        check(issue.severity == ValidationIssue::severityOf(issue.code));
        check(ValidationIssue::fromJSON(issue.toJSON()) == issue);
    }

    const std::string encoded = job->encoded();
    check(encoded.size() >= 2 && encoded.back() == '\n');
    const JobDefinition again = JobDefinition::decode(encoded);
    check(again == *job);
    check(again.encoded() == encoded);

    try {
        const JobDefinition valid = JobDefinition::decodeValidated(bytes);
        check(valid == *job && !ValidationIssue::containsError(issues));
    } catch (const JobDefinitionError& e) {
        check(e.kind() == JobDefinitionError::Kind::invalid && e.issues() == ValidationIssue::errors(issues));
    }
    return 0;
}
