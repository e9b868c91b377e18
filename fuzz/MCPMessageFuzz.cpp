// Any bytes served to the MCP server as its standard input: every answer is
// one JSON-RPC 2.0 envelope (in a Content-Length frame whose length is the
// body's, or on its own), and every tool call that gets as far as a verb
// hands it an argument vector in which no value the agent chose stands where
// an option is read. The same bytes given to handleMessage directly, in
// read-only mode, run no verb that changes anything.
//
// The verb itself is replaced here by a recorder (this file defines
// CtlMCPServer::runVerb), so no file, socket or daemon is touched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CtlMCPServer.hpp"
#include "core/json/JSON.hpp"

namespace marnow {
namespace {

bool readOnlyRun = false;

const std::set<std::string, std::less<>>& valueOptions() {
    static const std::set<std::string, std::less<>> options = {
        "--label",  "--program", "--every", "--calendar",     "--watch-path", "--cwd", "--stdout",
        "--stderr", "--notes",   "--env",   "--env-keychain", "--sha256",     "-n"};
    return options;
}

const std::set<std::string, std::less<>>& flagOptions() {
    static const std::set<std::string, std::less<>> options = {
        "--disabled", "--continuous", "--manual", "--at-start", "--dry-run",
        "--yes",      "--off",        "--on",     "-k",         "--list"};
    return options;
}

const std::set<std::string, std::less<>>& readOnlyVerbs() {
    static const std::set<std::string, std::less<>> verbs = {"health", "list", "status", "tail", "notices"};
    return verbs;
}

bool isInteger(std::string_view text) {
    if (!text.empty() && text.front() == '-') {
        text.remove_prefix(1);
    }
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

void checkArgv(const std::vector<std::string>& argv) {
    if (argv.empty() || (argv[0].empty() || argv[0].front() == '-')) {
        std::abort();
    }
    if (readOnlyRun && readOnlyVerbs().count(argv[0]) == 0 &&
        !(argv[0] == "approve" && argv.size() == 2 && argv[1] == "--list")) {
        std::abort();
    }
    const std::string* pendingValue = nullptr;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& word = argv[i];
        if (pendingValue != nullptr) {
            const bool allowed =
                word.empty() || word.front() != '-' || (*pendingValue == "-n" && isInteger(word));
            if (!allowed) {
                std::abort();
            }
            pendingValue = nullptr;
            continue;
        }
        if (word == "--") {
            if (argv[0] != "add" || i + 1 == argv.size()) {
                std::abort();  // only a proposal's own, non-empty arguments follow "--"
            }
            return;
        }
        if (!word.empty() && word.front() == '-') {
            if (const auto found = valueOptions().find(word); found != valueOptions().end()) {
                pendingValue = &*found;
            } else if (flagOptions().count(word) == 0) {
                std::abort();
            }
        }
    }
    if (pendingValue != nullptr) {
        std::abort();
    }
}

// One answer: a JSON-RPC envelope with exactly one of result and error.
void checkEnvelope(std::string_view text) {
    const auto parsed = json::parse(text);
    if (!parsed.ok() || !parsed.value().isObject()) {
        std::abort();
    }
    const JSONValue& answer = parsed.value();
    const JSONValue* version = answer.find("jsonrpc");
    const bool hasResult = answer.find("result") != nullptr;
    const bool hasError = answer.find("error") != nullptr;
    if (version == nullptr || !(*version == JSONValue("2.0")) || answer.find("id") == nullptr ||
        hasResult == hasError || answer.asObject().size() != 3) {
        std::abort();
    }
}

}  // namespace

CtlMCPServer::VerbRun CtlMCPServer::runVerb(const std::vector<std::string>& argv) const {
    checkArgv(argv);
    return VerbRun{argv.size() % 2 == 0 ? 0 : 1, argv.size() % 3 == 0 ? "" : R"({"ok":true})", "stderr text"};
}

}  // namespace marnow

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using marnow::CtlMCPServer;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const marnow::CtlEnvironment env(
        "/nonexistent", {}, [](const std::string&) { std::abort(); },
        [](const std::string&) { std::abort(); }, false, {}, {}, {});

    marnow::readOnlyRun = false;
    const CtlMCPServer server(env, "/nonexistent/support", false);
    std::size_t taken = 0;
    const marnow::MCPByteSource input = [&]() -> std::optional<std::uint8_t> {
        if (taken >= bytes.size()) {
            return std::nullopt;
        }
        return static_cast<std::uint8_t>(bytes[taken++]);
    };
    server.serve(input, [](const std::string& answer) {
        std::string_view body = answer;
        if (body.rfind("Content-Length: ", 0) == 0) {
            const auto end = body.find("\r\n\r\n");
            if (end == std::string_view::npos ||
                std::stoul(std::string(body.substr(16, end - 16))) != body.size() - end - 4) {
                std::abort();
            }
            body.remove_prefix(end + 4);
        }
        marnow::checkEnvelope(body);
    });
    if (taken > bytes.size()) {
        std::abort();
    }

    marnow::readOnlyRun = true;
    const CtlMCPServer readOnly(env, "/nonexistent/support", true);
    if (const auto answer = readOnly.handleMessage(bytes)) {
        marnow::checkEnvelope(*answer);
    }
    return 0;
}
