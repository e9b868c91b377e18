#include "core/launch/LaunchRequest.hpp"

#include "core/json/JSON.hpp"
#include "core/launch/ShimOptions.hpp"
#include "core/launch/SpawnRecord.hpp"
#include "core/settings/SpawnPath.hpp"

namespace marnow {

namespace {

std::string quoted(std::string_view text) {
    std::string out;
    json::appendQuoted(out, text);
    return out;
}

std::string describe(LaunchError::Kind kind, const std::string& text, std::int32_t code,
                     const std::optional<UnsafePermission>& permission) {
    switch (kind) {
        case LaunchError::Kind::invalidRequest:
            return "invalidRequest(" + quoted(text) + ")";
        case LaunchError::Kind::unsafePermissions:
            return "unsafePermissions(" + quoted(permission ? permission->message() : std::string()) + ")";
        case LaunchError::Kind::spawnFailed:
            return "spawnFailed(errno: " + std::to_string(code) + ", detail: " + quoted(text) + ")";
        case LaunchError::Kind::invalidProcessGroup:
            return "invalidProcessGroup(" + std::to_string(code) + ")";
        case LaunchError::Kind::signalFailed:
            return "signalFailed(errno: " + std::to_string(code) + ")";
        case LaunchError::Kind::refused:
            return "refused(" + quoted(text) + ")";
    }
    return "launchError";
}

}  // namespace

LaunchError::LaunchError(Kind kind, std::string text, std::int32_t code,
                         std::optional<UnsafePermission> permission)
    : kind_(kind),
      text_(std::move(text)),
      code_(code),
      permission_(std::move(permission)),
      description_(describe(kind_, text_, code_, permission_)) {}

LaunchError LaunchError::invalidRequest(std::string text) {
    return LaunchError(Kind::invalidRequest, std::move(text), 0, std::nullopt);
}
LaunchError LaunchError::unsafePermissions(UnsafePermission permission) {
    return LaunchError(Kind::unsafePermissions, {}, 0, std::move(permission));
}
LaunchError LaunchError::spawnFailed(std::int32_t error, std::string detail) {
    return LaunchError(Kind::spawnFailed, std::move(detail), error, std::nullopt);
}
LaunchError LaunchError::refused(std::string reason, std::int32_t error) {
    return LaunchError(Kind::refused, std::move(reason), error, std::nullopt);
}
LaunchError LaunchError::invalidProcessGroup(std::int32_t pgid) {
    return LaunchError(Kind::invalidProcessGroup, {}, pgid, std::nullopt);
}
LaunchError LaunchError::signalFailed(std::int32_t error) {
    return LaunchError(Kind::signalFailed, {}, error, std::nullopt);
}

std::vector<std::string> LaunchRequest::shimArguments() const {
    const std::string sidecar = SpawnRecord::path(stateRoot, label);
    std::vector<std::string> arguments{
        "--label",   label,
        "--sidecar", sidecar,
        "--nice",    std::to_string(knobs.nice),
        "--iopol",   std::to_string(iopol(knobs.ioPolicy)),
        "--qos",     std::to_string(rawQoS(knobs.qosClass)),
    };
    if (workingDirectory) {
        arguments.emplace_back("--cwd");
        arguments.push_back(*workingDirectory);
    }
    arguments.emplace_back("--");
    arguments.insert(arguments.end(), argv.begin(), argv.end());
    try {
        (void)ShimOptions::parse(arguments);
    } catch (const ShimError& error) {
        throw LaunchError::invalidRequest(error.description());
    }
    return arguments;
}

Environment LaunchRequest::baselineEnvironment(const Environment& runner, bool injectDefaultPath) {
    const auto home = runner.find("HOME");
    Environment environment{
        {"PATH",
         SpawnPath::baselinePath(injectDefaultPath, home != runner.end() ? home->second : std::string())}};
    for (const char* name : {"HOME", "USER", "LOGNAME", "TMPDIR", "SHELL"}) {
        const auto found = runner.find(name);
        if (found != runner.end() && !found->second.empty()) {
            environment[name] = found->second;
        }
    }
    return environment;
}

LaunchRequest LaunchRequest::forJob(const JobDefinition& job, const Environment& runner,
                                    const Environment& secrets, bool injectDefaultPath, ExecKnobs knobs,
                                    std::string stateRoot) {
    LaunchRequest request;
    request.label = job.label;
    request.argv = job.argv;
    request.environment = effectiveEnvironment(runner, job, secrets, injectDefaultPath);
    request.workingDirectory =
        job.workingDirectory.value_or(std::string(JobDefinition::defaultWorkingDirectory));
    request.stdoutPath = job.stdoutPath.value_or("/dev/null");
    request.stderrPath = job.stderrPath.value_or("/dev/null");
    request.knobs = knobs;
    request.stateRoot = std::move(stateRoot);
    return request;
}

Environment LaunchRequest::effectiveEnvironment(const Environment& runner, const JobDefinition& job,
                                                const Environment& secrets, bool injectDefaultPath) {
    Environment environment = baselineEnvironment(runner, injectDefaultPath);
    for (const auto& [name, value] : job.env.values) {
        if (const std::string* literal = value.ifLiteral()) {
            environment[name] = *literal;
        }
    }
    for (const auto& [name, value] : secrets) {
        environment[name] = value;
    }
    SpawnPath::apply(environment);
    return environment;
}

}  // namespace marnow
