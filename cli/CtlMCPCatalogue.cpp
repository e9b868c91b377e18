// The MCP tool catalogue: what agents see of each tool and how a call's
// arguments become a control-tool argument vector. The verbs do every check
// and every effect; the catalogue reads the arguments by type, refuses those
// of the wrong type and every value that the verb's parser could read as an
// option, and spells the verb's options itself.
#include <utility>

#include "cli/CtlCommand.hpp"
#include "cli/CtlExit.hpp"
#include "cli/CtlMCPServer.hpp"

namespace marnow {
namespace {

using Argv = std::vector<std::string>;

std::string quoted(std::string_view key) {
    return "'" + std::string(key) + "'";
}

const JSONValue* lookUp(const MCPArguments& arguments, std::string_view key) {
    const auto found = arguments.find(key);
    return found == arguments.end() ? nullptr : &found->second;
}

// A value the agent chose stands where the verb's parser reads options
// (before "--"): one beginning with "-" could act as an option, a global
// option such as --support-dir included, so it is refused.
bool optionLike(std::string_view value) {
    return !value.empty() && value.front() == '-';
}

std::string plain(std::string value, std::string_view key) {
    if (optionLike(value)) {
        throw CtlUsageError(quoted(key) + " must not begin with '-'");
    }
    return value;
}

std::vector<std::string> plainElements(std::vector<std::string> values, std::string_view key) {
    for (const auto& value : values) {
        if (optionLike(value)) {
            throw CtlUsageError(quoted(key) + " elements must not begin with '-'");
        }
    }
    return values;
}

// The value when it is a non-empty string; anything else is left out.
std::optional<std::string> nonEmptyString(const MCPArguments& arguments, std::string_view key) {
    const JSONValue* value = lookUp(arguments, key);
    if (value == nullptr || !value->isString() || value->asString().empty()) {
        return std::nullopt;
    }
    return plain(value->asString(), key);
}

std::string label(const MCPArguments& arguments) {
    return plain(CtlMCPServer::requiredString(arguments, "label"), "label");
}

// "stdout" when missing; otherwise exactly "stdout" or "stderr".
std::string stream(const MCPArguments& arguments) {
    const JSONValue* value = lookUp(arguments, "stream");
    if (value == nullptr || value->isNull()) {
        return "stdout";
    }
    if (const auto* text = value->ifString(); text != nullptr && (*text == "stdout" || *text == "stderr")) {
        return *text;
    }
    throw CtlUsageError("'stream' must be \"stdout\" or \"stderr\"");
}

void appendRepeated(Argv& argv, std::string_view option, const std::vector<std::string>& values) {
    for (const auto& value : values) {
        argv.emplace_back(option);
        argv.push_back(value);
    }
}

// "--env"/"--env-keychain" pairs in ascending order of the name.
void appendAssignments(Argv& argv, std::string_view option, const MCPArguments& arguments,
                       std::string_view key) {
    for (const auto& [name, value] : CtlMCPServer::stringMap(arguments, key)) {
        if (optionLike(name)) {
            throw CtlUsageError(quoted(key) + " names must not begin with '-'");
        }
        argv.emplace_back(option);
        argv.push_back(name + "=" + value);
    }
}

Argv proposeJob(const MCPArguments& a) {
    Argv argv{"add",    "--disabled", "--label",
              label(a), "--program",  plain(CtlMCPServer::requiredString(a, "program"), "program")};
    if (auto every = nonEmptyString(a, "every")) {
        argv.insert(argv.end(), {"--every", std::move(*every)});
    }
    appendRepeated(argv, "--calendar", plainElements(CtlMCPServer::stringList(a, "calendar"), "calendar"));
    const bool continuous = CtlMCPServer::optionalBool(a, "continuous");
    const bool manual = CtlMCPServer::optionalBool(a, "manual");
    const bool atStart = CtlMCPServer::optionalBool(a, "atStart");
    if (continuous) {
        argv.emplace_back("--continuous");
    }
    if (manual) {
        argv.emplace_back("--manual");
    }
    if (atStart) {
        argv.emplace_back("--at-start");
    }
    appendRepeated(argv, "--watch-path",
                   plainElements(CtlMCPServer::stringList(a, "watchPaths"), "watchPaths"));
    const std::pair<std::string_view, std::string_view> texts[] = {
        {"workingDirectory", "--cwd"}, {"stdout", "--stdout"}, {"stderr", "--stderr"}, {"notes", "--notes"}};
    for (const auto& [key, option] : texts) {
        if (auto value = nonEmptyString(a, key)) {
            argv.emplace_back(option);
            argv.push_back(std::move(*value));
        }
    }
    appendAssignments(argv, "--env", a, "env");
    appendAssignments(argv, "--env-keychain", a, "envKeychain");
    // The job's own arguments stand behind "--", where nothing is an option.
    const Argv args = CtlMCPServer::stringList(a, "args");
    if (!args.empty()) {
        argv.emplace_back("--");
        argv.insert(argv.end(), args.begin(), args.end());
    }
    return argv;
}

Argv editSchedule(const MCPArguments& a) {
    Argv argv{"edit-schedule", "--yes", label(a)};
    if (auto every = nonEmptyString(a, "every")) {
        argv.insert(argv.end(), {"--every", std::move(*every)});
    }
    appendRepeated(argv, "--calendar", plainElements(CtlMCPServer::stringList(a, "calendar"), "calendar"));
    for (const auto& [key, option] :
         {std::pair{"continuous", "--continuous"}, std::pair{"off", "--off"}, std::pair{"on", "--on"}}) {
        if (CtlMCPServer::optionalBool(a, key)) {
            argv.emplace_back(option);
        }
    }
    return argv;
}

JSONValue typed(std::string_view type, std::string_view description = {}) {
    JSONValue::Object schema{{"type", JSONValue(type)}};
    if (!description.empty()) {
        schema["description"] = JSONValue(description);
    }
    return JSONValue(std::move(schema));
}

JSONValue stringArray(std::string_view description = {}) {
    JSONValue schema = typed("array", description);
    schema.asObject()["items"] = typed("string");
    return schema;
}

JSONValue stringObject(std::string_view description = {}) {
    JSONValue schema = typed("object", description);
    schema.asObject()["additionalProperties"] = typed("string");
    return schema;
}

ToolSpec tool(std::string name, std::string title, std::string description, bool readOnlySafe,
              bool idempotent, JSONValue::Object properties, const std::vector<std::string>& required,
              std::function<Argv(const MCPArguments&)> buildArgv) {
    return ToolSpec{std::move(name),
                    std::move(title),
                    std::move(description),
                    readOnlySafe,
                    false,
                    idempotent,
                    CtlMCPServer::objectSchema(std::move(properties), required),
                    std::move(buildArgv)};
}

// A tool whose only argument is the label: the verb and the label.
ToolSpec labelTool(std::string name, std::string title, std::string description, bool readOnlySafe,
                   bool idempotent, std::string verb) {
    return tool(std::move(name), std::move(title), std::move(description), readOnlySafe, idempotent,
                {{"label", CtlMCPServer::labelProperty()}}, {"label"},
                [verb = std::move(verb)](const MCPArguments& a) {
                    return Argv{verb, label(a)};
                });
}

std::vector<ToolSpec> buildCatalogue() {
    const JSONValue& labelSchema = CtlMCPServer::labelProperty();
    std::vector<ToolSpec> tools;
    tools.push_back(
        tool("health", "Scheduler Health",
             "Read scheduler daemon health, active alerts, governor load, and signed-ledger status.", true,
             true, {}, {}, [](const MCPArguments&) { return Argv{"health"}; }));
    tools.push_back(tool("list_jobs", "List Jobs",
                         "List all managed jobs with enabled state, current phase, next scheduled fire time, "
                         "and last exit status.",
                         true, true, {}, {}, [](const MCPArguments&) { return Argv{"list"}; }));
    tools.push_back(
        labelTool("job_status", "Job Status",
                  "Inspect detailed runtime state, skip reason, crash-loop level, schedule, and log "
                  "paths for a single job.",
                  true, true, "status"));
    tools.push_back(
        tool("tail_logs", "Tail Job Logs",
             "Read the last N lines (1..500, default 50) of a job's stdout or stderr log.", true, true,
             {{"label", labelSchema},
              {"stream",
               JSONValue::object({{"type", "string"}, {"enum", JSONValue::array({"stdout", "stderr"})}})},
              {"lines", JSONValue::object({{"type", "integer"}, {"minimum", 1}, {"maximum", 500}})}},
             {"label"}, [](const MCPArguments& a) {
                 Argv argv{"tail", label(a), stream(a)};
                 if (const auto lines = CtlMCPServer::optionalInt(a, "lines")) {
                     argv.insert(argv.end(), {"-n", std::to_string(*lines)});
                 }
                 return argv;
             }));
    tools.push_back(tool("notices", "LaunchAgent Notices",
                         "List absorbed plists and native ~/Library/LaunchAgents plists that have not been "
                         "imported yet.",
                         true, true, {}, {}, [](const MCPArguments&) { return Argv{"notices"}; }));
    tools.push_back(tool("list_pending_approvals", "Pending Approvals",
                         "List unapproved job files waiting for human review, including exact sha256 hashes, "
                         "argv, and dangerous env flags.",
                         true, true, {}, {}, [](const MCPArguments&) {
                             return Argv{"approve", "--list"};
                         }));
    tools.push_back(
        tool("kickstart_job", "Kickstart Job",
             "Immediately start an approved job (pass kill=true to terminate and restart an already-running "
             "copy).",
             false, false,
             {{"label", labelSchema}, {"kill", typed("boolean", "Stop a running instance before starting.")}},
             {"label"}, [](const MCPArguments& a) {
                 std::string name = label(a);
                 if (CtlMCPServer::optionalBool(a, "kill")) {
                     return Argv{"kickstart", "-k", std::move(name)};
                 }
                 return Argv{"kickstart", std::move(name)};
             }));
    tools.push_back(labelTool("run_now", "Run Job Now",
                              "Start an approved job immediately if idle; refuses if already running.", false,
                              false, "run-now"));
    tools.push_back(labelTool("stop_job", "Stop Job",
                              "Stop the current run of a job without disabling future scheduled runs.", false,
                              true, "stop"));
    tools.push_back(labelTool("enable_job", "Enable Job",
                              "Enable an approved job (refuses if a native launchd copy of the same label is "
                              "still loaded).",
                              false, true, "enable"));
    tools.push_back(
        labelTool("disable_job", "Disable Job",
                  "Disable a job and stop any currently running instance. A changed or invalid "
                  "job file that waits on disk is moved to the trash (the answer names where) and "
                  "the approved version is switched off.",
                  false, true, "disable"));
    tools.push_back(tool(
        "propose_job", "Propose Scheduled Job",
        "Create a new disabled, unapproved job definition instead of writing a raw LaunchAgent plist. Follow "
        "with list_pending_approvals, then ask the owner to approve it with 'marnowctl approve <label>' at a "
        "terminal of their own.",
        false, false,
        {{"label", labelSchema},
         {"program", typed("string", "Absolute executable path (e.g. /bin/bash or /usr/bin/python3).")},
         {"args", stringArray()},
         {"every", typed("string", "Interval duration such as 90s, 15m, 2h, 1d.")},
         {"calendar", stringArray("Calendar specs such as 'daily 03:30' or 'weekdays 08:00'.")},
         {"continuous", typed("boolean", "Keep the process running continuously.")},
         {"manual", typed("boolean", "Run only on manual kickstart.")},
         {"atStart", typed("boolean", "Also fire when the scheduler starts.")},
         {"watchPaths", stringArray()},
         {"workingDirectory", typed("string")},
         {"stdout", typed("string")},
         {"stderr", typed("string")},
         {"notes", typed("string")},
         {"env", stringObject()},
         {"envKeychain",
          stringObject("Map ENV_NAME -> account name of an item in the owner's keychain file (never pass "
                       "literal secrets).")}},
        {"label", "program"}, proposeJob));
    tools.push_back(
        tool("import_plist", "Import Launchd Plist",
             "Import a native launchd plist into the scheduler as a disabled, unapproved job (or "
             "pass dryRun=true to preview).",
             false, true,
             {{"path", typed("string", "Absolute path to the .plist file.")}, {"dryRun", typed("boolean")}},
             {"path"}, [](const MCPArguments& a) {
                 std::string path = plain(CtlMCPServer::requiredString(a, "path"), "path");
                 if (CtlMCPServer::optionalBool(a, "dryRun")) {
                     return Argv{"import", "--dry-run", std::move(path)};
                 }
                 return Argv{"import", std::move(path)};
             }));
    tools.push_back(
        tool("edit_schedule", "Edit Job Schedule",
             "Update a job's schedule (--every, --calendar, --continuous, --off, --on); the changed job "
             "waits unapproved until human confirmation, and its approved version keeps running until "
             "then. off=true instead switches off the version that runs, as disable_job does.",
             false, true,
             {{"label", labelSchema},
              {"every", typed("string")},
              {"calendar", stringArray()},
              {"continuous", typed("boolean")},
              {"off", typed("boolean")},
              {"on", typed("boolean")}},
             {"label"}, editSchedule));
    tools.push_back(tool(
        "request_owner_approval", "Request Owner Approval",
        "Ask for the owner's approval of an unapproved job file at its exact sha256. On this system nobody "
        "is "
        "prompted (a password typed where the agent runs could reach the agent): it refuses unless the "
        "approval helper issued a token. Ask the owner to run 'marnowctl approve <label>' at a terminal of "
        "their own instead.",
        false, true,
        {{"label", labelSchema},
         {"sha256", typed("string", "64-char lowercase hex sha256 from list_pending_approvals.")}},
        {"label", "sha256"}, [](const MCPArguments& a) {
            std::string name = label(a);
            return Argv{"approve", std::move(name), "--sha256",
                        plain(CtlMCPServer::requiredString(a, "sha256"), "sha256")};
        }));
    return tools;
}

}  // namespace

JSONValue ToolSpec::json() const {
    return JSONValue::object({
        {"name", JSONValue(name)},
        {"title", JSONValue(title)},
        {"description", JSONValue(description)},
        {"inputSchema", schema},
        {"annotations", JSONValue::object({{"title", JSONValue(title)},
                                           {"readOnlyHint", readOnlySafe},
                                           {"destructiveHint", destructiveHint},
                                           {"idempotentHint", idempotentHint},
                                           {"openWorldHint", false}})},
    });
}

const JSONValue& CtlMCPServer::labelProperty() {
    static const JSONValue property =
        typed("string", "Job reverse-DNS label (e.g. com.example.nightly-sync).");
    return property;
}

const std::vector<ToolSpec>& CtlMCPServer::tools() {
    static const std::vector<ToolSpec> catalogue = buildCatalogue();
    return catalogue;
}

JSONValue CtlMCPServer::toolsList(bool readOnly) {
    JSONValue::Array list;
    for (const auto& spec : tools()) {
        if (!readOnly || spec.readOnlySafe) {
            list.push_back(spec.json());
        }
    }
    return JSONValue::object({{"tools", JSONValue(std::move(list))}});
}

std::string CtlMCPServer::toolsListJSON(bool readOnly) {
    return encodeJSONLine(toolsList(readOnly));
}

JSONValue CtlMCPServer::objectSchema(JSONValue::Object properties, const std::vector<std::string>& required) {
    JSONValue::Object schema{{"type", JSONValue("object")},
                             {"properties", JSONValue(std::move(properties))},
                             {"additionalProperties", JSONValue(false)}};
    if (!required.empty()) {
        JSONValue::Array names(required.begin(), required.end());
        schema["required"] = JSONValue(std::move(names));
    }
    return JSONValue(std::move(schema));
}

std::string CtlMCPServer::requiredString(const MCPArguments& arguments, std::string_view key) {
    const JSONValue* value = lookUp(arguments, key);
    if (value == nullptr || !value->isString() || value->asString().empty()) {
        throw CtlUsageError("missing required non-empty string " + quoted(key));
    }
    return value->asString();
}

bool CtlMCPServer::optionalBool(const MCPArguments& arguments, std::string_view key) {
    const JSONValue* value = lookUp(arguments, key);
    if (value == nullptr || value->isNull()) {
        return false;
    }
    if (!value->isBool()) {
        throw CtlUsageError(quoted(key) + " must be a boolean");
    }
    return value->asBool();
}

std::optional<std::int64_t> CtlMCPServer::optionalInt(const MCPArguments& arguments, std::string_view key) {
    const JSONValue* value = lookUp(arguments, key);
    if (value == nullptr || value->isNull()) {
        return std::nullopt;
    }
    if (!value->isInt()) {
        throw CtlUsageError(quoted(key) + " must be an integer");
    }
    return value->asInt();
}

std::vector<std::string> CtlMCPServer::stringList(const MCPArguments& arguments, std::string_view key) {
    const JSONValue* value = lookUp(arguments, key);
    if (value == nullptr || value->isNull()) {
        return {};
    }
    const auto* array = value->ifArray();
    if (array == nullptr) {
        throw CtlUsageError(quoted(key) + " must be an array of strings");
    }
    std::vector<std::string> list;
    list.reserve(array->size());
    for (const auto& element : *array) {
        if (!element.isString()) {
            throw CtlUsageError(quoted(key) + " elements must be strings");
        }
        list.push_back(element.asString());
    }
    return list;
}

std::map<std::string, std::string> CtlMCPServer::stringMap(const MCPArguments& arguments,
                                                           std::string_view key) {
    const JSONValue* value = lookUp(arguments, key);
    if (value == nullptr || value->isNull()) {
        return {};
    }
    const auto* object = value->ifObject();
    if (object == nullptr) {
        throw CtlUsageError(quoted(key) + " must be an object mapping names to strings");
    }
    // JSONValue::Object keeps its names in byte order already.
    std::map<std::string, std::string> map;
    for (const auto& [name, entry] : *object) {
        if (!entry.isString()) {
            throw CtlUsageError("'" + std::string(key) + "." + name + "' must be a string");
        }
        map.emplace(name, entry.asString());
    }
    return map;
}

}  // namespace marnow
