// CtlMCPServer: `marnowctl mcp`, the Model Context Protocol server through
// which coding agents use the control tool. JSON-RPC 2.0 messages arrive on
// standard input, one per line or each behind a Content-Length header, and
// every answer leaves on standard output in the framing of the message it
// answers.
//
// Every tool of the catalogue (tools()) runs one control-tool verb in this
// process through ctlMain, with "--json", "--support-dir" and the server's
// support directory in front of the tool's argument vector, on a copy of the
// environment that is not interactive, reads no input, has no owner presence
// and captures what the verb writes. Agents so go through exactly the verbs,
// checks and ledger the owner uses: a job an agent proposes or imports
// stays disabled and unapproved, one it reschedules waits unapproved while
// its approved version runs on as before, and request_owner_approval ends
// with the approve verb's refusal unless a valid approval token exists. The
// owner is never asked from here: a password prompt on the terminal the
// agent shares could be read by the agent.
//
// No text of an agent acts as an option: every value is checked against the
// type of its argument, and a value that would stand where the verb's parser
// reads options (everything before the job's own arguments after "--") is
// refused when it begins with "-". Refusals and failing verbs are tool
// results with isError true, never JSON-RPC errors. A request whose id is
// not a string, a number or null, or whose "jsonrpc" is not "2.0", is an
// invalid request (a message without an id gets no answer, as ever).
//
// Limits: the first line of a message, a Content-Length value and the text
// handed to handleMessage are held to maxMessageBytes, further header lines
// to maxHeaderLineBytes. A broken frame ends the serving loop after one
// error line; nothing else does.
//
// Concurrency: one message at a time on the calling thread; a tool call runs
// its verb synchronously. The server keeps no state between messages. The
// catalogue and the protocol-version set are built once, under the static
// initialization guard, and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/CtlEnvironment.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow {

// How one message was framed; its answer goes back the same way.
enum class MCPFraming {
    line,           // one JSON text ended by a line feed
    contentLength,  // a header block led by Content-Length, a blank line, then the body
};

// What one read of a message gives (the end of the input gives no result).
struct MCPReadResult {
    struct Message {
        std::string text;
        MCPFraming framing = MCPFraming::line;
        friend bool operator==(const Message&, const Message&) = default;
    };
    // A broken Content-Length header, or an input that ended inside a
    // header block or a body.
    struct Failed {
        std::string message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct TooLarge {
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    std::variant<Message, Failed, TooLarge> value;
    friend bool operator==(const MCPReadResult&, const MCPReadResult&) = default;
};

// The next byte of the input, or nothing at its end.
using MCPByteSource = std::function<std::optional<std::uint8_t>()>;

// The "arguments" object of a tool call.
using MCPArguments = JSONValue::Object;

// One tool of the catalogue.
struct ToolSpec {
    std::string name;
    std::string title;
    std::string description;
    bool readOnlySafe = false;  // changes nothing; published as readOnlyHint
    bool destructiveHint = false;
    bool idempotentHint = false;
    JSONValue schema;  // the input schema, an object
    // The verb's argument vector for a call's arguments; throws
    // CtlUsageError naming the first bad argument. Keeps no state.
    std::function<std::vector<std::string>(const MCPArguments&)> buildArgv;

    // The description object that tools/list shows.
    JSONValue json() const;
};

struct CtlMCPServer {
    CtlEnvironment env;      // answers go out through env.out; tool calls run on a copy
    std::string supportDir;  // handed to every verb
    bool readOnly = false;   // offer and run only the tools that change nothing

    static constexpr std::size_t maxMessageBytes = 262144;
    static constexpr std::size_t maxHeaderLineBytes = 4096;
    static constexpr std::string_view defaultProtocolVersion = "2024-11-05";
    // The protocol versions an initialize may ask for and get.
    static const std::set<std::string, std::less<>>& supportedProtocolVersions();

    CtlMCPServer(CtlEnvironment envIn, std::string supportDirIn, bool readOnlyIn);

    // Serves descriptor 0 (read one byte per read(2)) until the loop ends;
    // answers go out through env.out.
    void serveStdio() const noexcept;

    // The serving loop over `input`: each answer is handed to `write` as one
    // string, a line-framed answer and a read-error answer as the bare JSON
    // text, a Content-Length-framed answer as header and body together.
    void serve(const MCPByteSource& input, const std::function<void(const std::string&)>& write) const;

    // The answer text for one JSON-RPC message, or nothing (a notification).
    std::optional<std::string> handleMessage(std::string_view text) const;

    // The catalogue as `mcp --dump-tools` prints it.
    static std::string dumpToolsJSON(bool readOnly);

    // Reads one message; nothing when the input ends cleanly between messages.
    // Reads no byte past the message.
    static std::optional<MCPReadResult> readMessage(const MCPByteSource& input);

    // The tool result of one call (never a JSON-RPC error).
    JSONValue callTool(const std::string& name, const MCPArguments& arguments) const;

    struct VerbRun {
        std::int32_t status = 0;
        std::string out;
        std::string err;
    };
    // Runs one control-tool verb in this process on the captured copy of the
    // environment, with the global options in front of `argv`.
    VerbRun runVerb(const std::vector<std::string>& argv) const;

    // The JSON-RPC envelopes.
    static JSONValue errorResponse(const JSONValue& id, std::int64_t code, std::string_view message);
    static JSONValue resultResponse(const JSONValue& id, JSONValue result);
    // {"content":[{"type":"text","text":text}],"isError":isError}
    static JSONValue toolResult(std::string_view text, bool isError);

    // ---- The tool catalogue (CtlMCPCatalogue.cpp) ----

    // The 15 tools in the order tools/list shows them.
    static const std::vector<ToolSpec>& tools();
    // The schema of the `label` argument shared by ten tools.
    static const JSONValue& labelProperty();
    // {"tools":[...]} on one line; in read-only mode only the read-only-safe tools.
    static std::string toolsListJSON(bool readOnly);
    static JSONValue toolsList(bool readOnly);
    static JSONValue objectSchema(JSONValue::Object properties, const std::vector<std::string>& required);

    // Argument readers; each throws CtlUsageError with the message that
    // names the key. A JSON null counts as missing, except for requiredString.
    static std::string requiredString(const MCPArguments& arguments, std::string_view key);
    static bool optionalBool(const MCPArguments& arguments, std::string_view key);
    static std::optional<std::int64_t> optionalInt(const MCPArguments& arguments, std::string_view key);
    static std::vector<std::string> stringList(const MCPArguments& arguments, std::string_view key);
    static std::map<std::string, std::string> stringMap(const MCPArguments& arguments, std::string_view key);
};

}  // namespace marnow
