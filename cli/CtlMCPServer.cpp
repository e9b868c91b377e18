// The MCP server's framing, its JSON-RPC methods and the tool call; the
// catalogue is in CtlMCPCatalogue.cpp, the verb bridge in CtlMCPVerb.cpp.
#include "cli/CtlMCPServer.hpp"

#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <utility>

#include "cli/CtlCommand.hpp"
#include "cli/CtlExit.hpp"
#include "core/Product.hpp"
#include "core/json/JSON.hpp"
#include "core/text/ASCIICase.hpp"
#include "core/text/SafeText.hpp"

#ifndef MARNOW_PROJECT_VERSION
#define MARNOW_PROJECT_VERSION "0.1.0"
#endif

namespace marnow {
namespace {

constexpr std::int64_t kParseError = -32700;
constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kInvalidParams = -32602;

constexpr std::string_view kTooLargeMessage = "MCP message exceeds 262144 bytes";
constexpr std::string_view kContentLengthPrefix = "content-length:";

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string decodeReplacing(std::string_view bytes) {
    const auto text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    std::string out;
    text.toUTF8String(out);
    return out;
}

// One line of the input, collected byte by byte.
struct LineRead {
    enum class End { lineFeed, endOfInput, tooLarge } end = End::lineFeed;
    std::string bytes;  // without the line feed and one carriage return before it
};

// Collects up to a line feed; `limit` is the largest line kept (a carriage
// return before the line feed counts).
LineRead readLine(const MCPByteSource& input, std::size_t limit) {
    LineRead line;
    for (;;) {
        const std::optional<std::uint8_t> byte = input();
        if (!byte) {
            line.end = LineRead::End::endOfInput;
            return line;
        }
        if (*byte == '\n') {
            if (!line.bytes.empty() && line.bytes.back() == '\r') {
                line.bytes.pop_back();
            }
            line.end = LineRead::End::lineFeed;
            return line;
        }
        if (line.bytes.size() >= limit) {
            line.end = LineRead::End::tooLarge;
            return line;
        }
        line.bytes.push_back(static_cast<char>(*byte));
    }
}

bool startsWithContentLength(std::string_view line) {
    if (line.size() < kContentLengthPrefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kContentLengthPrefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != kContentLengthPrefix[i]) {
            return false;
        }
    }
    return true;
}

// An optional "+" or "-" and one or more ASCII digits within 64 bits.
std::optional<std::int64_t> decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulate towards the negative side, which holds one more value.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        if (value < (lowest + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == lowest) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view trimWhitespace(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// `text` as the content of a JSON string literal, without the quotes.
std::string jsonStringContent(std::string_view text) {
    std::string literal;
    json::appendQuoted(literal, text);
    return literal.substr(1, literal.size() - 2);
}

std::string errorLine(const JSONValue& id, std::int64_t code, std::string_view message) {
    return encodeJSONLine(CtlMCPServer::errorResponse(id, code, message));
}

JSONValue initializeResult(const JSONValue::Object& params) {
    std::string version(CtlMCPServer::defaultProtocolVersion);
    if (const auto asked = params.find("protocolVersion");
        asked != params.end() && asked->second.isString() &&
        CtlMCPServer::supportedProtocolVersions().count(asked->second.asString()) > 0) {
        version = asked->second.asString();
    }
    const std::string name(Product::displayName);
    return JSONValue::object({
        {"protocolVersion", JSONValue(version)},
        {"capabilities", JSONValue::object({{"tools", JSONValue::object({{"listChanged", false}})}})},
        {"serverInfo", JSONValue::object({{"name", JSONValue(asciiLowercase(name))},
                                          {"title", JSONValue(name)},
                                          {"version", JSONValue(MARNOW_PROJECT_VERSION)}})},
        {"instructions",
         JSONValue(
             "Manage scheduled and background jobs through " + name +
             " instead of raw ~/Library/LaunchAgents plists. New jobs ('propose_job', 'import_plist') stay "
             "unapproved and disabled until the owner approves them with 'marnowctl approve <label>' at a "
             "terminal of their own. A changed job ('edit_schedule') waits for the same approval, and its "
             "approved version keeps running as before until then; to stop a job now, use 'disable_job' (or "
             "'edit_schedule' with off), which switches off the version that runs. 'request_owner_approval' "
             "prompts nobody on this system and refuses, so do not tell the owner to expect a prompt: ask "
             "them to run that command.")},
    });
}

}  // namespace

CtlMCPServer::CtlMCPServer(CtlEnvironment envIn, std::string supportDirIn, bool readOnlyIn)
    : env(std::move(envIn)), supportDir(std::move(supportDirIn)), readOnly(readOnlyIn) {}

const std::set<std::string, std::less<>>& CtlMCPServer::supportedProtocolVersions() {
    static const std::set<std::string, std::less<>> versions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                "2025-11-25"};
    return versions;
}

std::optional<MCPReadResult> CtlMCPServer::readMessage(const MCPByteSource& input) {
    LineRead first;
    for (;;) {
        first = readLine(input, maxMessageBytes);
        if (first.end == LineRead::End::tooLarge) {
            return MCPReadResult{MCPReadResult::TooLarge{}};
        }
        if (first.end == LineRead::End::endOfInput) {
            if (first.bytes.empty()) {
                return std::nullopt;
            }
            break;  // a last line without its line feed
        }
        if (!first.bytes.empty()) {
            break;
        }
        // A blank line (or a lone carriage return) between messages.
    }
    if (!startsWithContentLength(first.bytes)) {
        return MCPReadResult{MCPReadResult::Message{decodeReplacing(first.bytes), MCPFraming::line}};
    }

    const std::string header = decodeReplacing(first.bytes);
    const std::optional<std::int64_t> length = decimal(trimBlanks(std::string_view(header).substr(15)));
    if (!length || *length < 0) {
        return MCPReadResult{MCPReadResult::Failed{"invalid Content-Length header"}};
    }
    if (*length > static_cast<std::int64_t>(maxMessageBytes)) {
        return MCPReadResult{MCPReadResult::TooLarge{}};
    }
    // Further header lines are read up to the blank line and not looked at.
    if (first.end == LineRead::End::endOfInput) {
        return MCPReadResult{MCPReadResult::Failed{"unexpected EOF in MCP headers"}};
    }
    for (;;) {
        const LineRead further = readLine(input, maxHeaderLineBytes);
        if (further.end == LineRead::End::tooLarge) {
            return MCPReadResult{MCPReadResult::TooLarge{}};
        }
        if (further.end == LineRead::End::endOfInput) {
            return MCPReadResult{MCPReadResult::Failed{"unexpected EOF in MCP headers"}};
        }
        if (further.bytes.empty()) {
            break;
        }
    }
    std::string body;
    body.reserve(static_cast<std::size_t>(*length));
    for (std::int64_t i = 0; i < *length; ++i) {
        const std::optional<std::uint8_t> byte = input();
        if (!byte) {
            return MCPReadResult{MCPReadResult::Failed{"unexpected EOF in MCP body"}};
        }
        body.push_back(static_cast<char>(*byte));
    }
    return MCPReadResult{MCPReadResult::Message{decodeReplacing(body), MCPFraming::contentLength}};
}

namespace {

// The serving loop: each answer goes to `write` with whether it carries its
// own Content-Length frame (the others are one line each).
void serveLoop(const CtlMCPServer& server, const MCPByteSource& input,
               const std::function<void(const std::string&, bool framed)>& write) {
    for (;;) {
        const std::optional<MCPReadResult> read = CtlMCPServer::readMessage(input);
        if (!read) {
            return;
        }
        if (const auto* message = std::get_if<MCPReadResult::Message>(&read->value)) {
            const std::optional<std::string> answer = server.handleMessage(message->text);
            if (!answer) {
                continue;
            }
            if (message->framing == MCPFraming::contentLength) {
                write("Content-Length: " + std::to_string(answer->size()) + "\r\n\r\n" + *answer, true);
            } else {
                write(*answer, false);
            }
            continue;
        }
        // A broken frame: one error line, always, and the end.
        if (const auto* failed = std::get_if<MCPReadResult::Failed>(&read->value)) {
            write(errorLine(JSONValue::null(), kParseError, failed->message), false);
        } else {
            write(errorLine(JSONValue::null(), kInvalidRequest, kTooLargeMessage), false);
        }
        return;
    }
}

}  // namespace

void CtlMCPServer::serve(const MCPByteSource& input,
                         const std::function<void(const std::string&)>& write) const {
    serveLoop(*this, input, [&](const std::string& answer, bool) { write(answer); });
}

void CtlMCPServer::serveStdio() const noexcept {
    // Standard input one byte per read(2): nothing past the message being
    // handled is taken from the descriptor.
    const MCPByteSource input = []() -> std::optional<std::uint8_t> {
        unsigned char byte = 0;
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
            if (n == 1) {
                return byte;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
    };
    try {
        serveLoop(*this, input,
                  [&](const std::string& answer, bool framed) { env.out(framed ? answer : answer + "\n"); });
    } catch (...) {
        // Nobody can be told: the loop ends as at the end of the input.
    }
}

std::optional<std::string> CtlMCPServer::handleMessage(std::string_view text) const {
    if (text.size() > maxMessageBytes) {
        return errorLine(JSONValue::null(), kInvalidRequest, kTooLargeMessage);
    }
    json::ParseResult parsed = json::parse(text);
    if (!parsed.ok()) {
        return errorLine(JSONValue::null(), kParseError, "Parse error: invalid JSON");
    }
    const JSONValue message = std::move(parsed).value();
    const auto* object = message.ifObject();
    if (object == nullptr) {
        return errorLine(JSONValue::null(), kInvalidRequest, "Invalid Request: expected JSON object");
    }
    const auto idMember = object->find("id");
    const bool hasId = idMember != object->end();
    const JSONValue id = hasId ? idMember->second : JSONValue::null();
    // An id is a string, a number or null; any other value is no id that
    // could be echoed, so the refusal carries null.
    if (!id.isString() && !id.isNumber() && !id.isNull()) {
        return errorLine(JSONValue::null(), kInvalidRequest,
                         "Invalid Request: id must be a string, a number or null");
    }
    if (const auto version = object->find("jsonrpc");
        version == object->end() || version->second != JSONValue("2.0")) {
        if (!hasId) {
            return std::nullopt;
        }
        return errorLine(id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
    }
    const auto methodMember = object->find("method");
    if (methodMember == object->end() || !methodMember->second.isString()) {
        if (!hasId) {
            return std::nullopt;
        }
        return errorLine(id, kInvalidRequest, "Invalid Request: missing string method");
    }
    if (!hasId) {
        return std::nullopt;  // a notification: nothing is done, whatever the method
    }
    const std::string& method = methodMember->second.asString();

    JSONValue::Object params;
    if (const auto member = object->find("params"); member != object->end()) {
        if (!member->second.isObject()) {
            return errorLine(id, kInvalidParams, "Invalid params: expected object");
        }
        params = member->second.asObject();
    }

    if (method == "initialize") {
        return encodeJSONLine(resultResponse(id, initializeResult(params)));
    }
    if (method == "ping") {
        return encodeJSONLine(resultResponse(id, JSONValue::object()));
    }
    if (method == "tools/list") {
        return encodeJSONLine(resultResponse(id, toolsList(readOnly)));
    }
    if (method == "tools/call") {
        const auto name = params.find("name");
        if (name == params.end() || !name->second.isString()) {
            return errorLine(id, kInvalidParams, "tools/call requires string 'name'");
        }
        MCPArguments arguments;
        if (const auto given = params.find("arguments"); given != params.end()) {
            if (!given->second.isObject()) {
                return errorLine(id, kInvalidParams, "tools/call 'arguments' must be an object");
            }
            arguments = given->second.asObject();
        }
        return encodeJSONLine(resultResponse(id, callTool(name->second.asString(), arguments)));
    }
    return errorLine(id, kMethodNotFound, "Method not found: " + method);
}

JSONValue CtlMCPServer::callTool(const std::string& name, const MCPArguments& arguments) const {
    const ToolSpec* spec = nullptr;
    for (const auto& candidate : tools()) {
        if (candidate.name == name) {
            spec = &candidate;
            break;
        }
    }
    if (spec == nullptr) {
        return toolResult(R"({"ok":false,"error":{"code":"unknownTool","message":"unknown MCP tool ')" +
                              jsonStringContent(SafeText::escape(name, false)) + R"('"}})",
                          true);
    }
    if (readOnly && !spec->readOnlySafe) {
        return toolResult(R"({"ok":false,"error":{"code":"readOnly","message":"tool ')" + spec->name +
                              R"(' is disabled in --read-only MCP mode"}})",
                          true);
    }
    std::vector<std::string> argv;
    try {
        argv = spec->buildArgv(arguments);
    } catch (const CtlUsageError& error) {
        return toolResult(encodeJSONLine(JSONValue::object(
                              {{"ok", false},
                               {"error", JSONValue::object({{"code", "invalidArguments"},
                                                            {"message", JSONValue(error.message())}})}})),
                          true);
    } catch (...) {
        return toolResult(R"({"ok":false,"error":{"code":"invalidArguments","message":"invalid arguments"}})",
                          true);
    }
    const VerbRun run = runVerb(argv);
    std::string text(trimWhitespace(run.out));
    if (text.empty()) {
        std::string message(trimWhitespace(run.err));
        if (message.empty()) {
            message = "command exited with status " + std::to_string(run.status);
        }
        text = encodeJSONLine(JSONValue::object({{"ok", run.status == 0},
                                                 {"exitCode", JSONValue(static_cast<long long>(run.status))},
                                                 {"message", JSONValue(message)}}));
    }
    return toolResult(text, run.status != 0);
}

JSONValue CtlMCPServer::errorResponse(const JSONValue& id, std::int64_t code, std::string_view message) {
    return JSONValue::object({{"jsonrpc", "2.0"},
                              {"id", id},
                              {"error", JSONValue::object({{"code", JSONValue(static_cast<long long>(code))},
                                                           {"message", JSONValue(message)}})}});
}

JSONValue CtlMCPServer::resultResponse(const JSONValue& id, JSONValue result) {
    return JSONValue::object({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

JSONValue CtlMCPServer::toolResult(std::string_view text, bool isError) {
    return JSONValue::object(
        {{"content", JSONValue::array({JSONValue::object({{"type", "text"}, {"text", JSONValue(text)}})})},
         {"isError", isError}});
}

std::string CtlMCPServer::dumpToolsJSON(bool readOnly) {
    return toolsListJSON(readOnly);
}

}  // namespace marnow
