// Where the MCP server meets the command library: the `mcp` verb, and the
// in-process run of one verb for a tool call.
#include <memory>

#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "cli/CtlMCPServer.hpp"
#include "cli/CtlMain.hpp"
#include "cli/CtlRunner.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

// What one tool call's verb writes. The verb may write from any thread it
// uses, so every append and the final read hold the lock.
struct Buffers {
    Mutex mutex;
    std::string out GUARDED_BY(mutex);
    std::string err GUARDED_BY(mutex);
};

}  // namespace

CtlMCPServer::VerbRun CtlMCPServer::runVerb(const std::vector<std::string>& argv) const {
    const auto buffers = std::make_shared<Buffers>();
    CtlEnvironment captured = env;
    captured.isInteractive = false;
    captured.readLine = [] { return std::optional<std::string>(); };
    captured.out = [buffers](const std::string& text) {
        const MutexLock lock(buffers->mutex);
        buffers->out += text;
    };
    captured.err = [buffers](const std::string& text) {
        const MutexLock lock(buffers->mutex);
        buffers->err += text;
    };
    // The owner is never asked during a tool call: the password prompt would
    // appear on the terminal the agent shares, where the agent could read
    // what is typed. An approval through a tool needs an approval token.
    captured.ownerPresence = nullptr;

    std::vector<std::string> full{"--json", "--support-dir", supportDir};
    full.insert(full.end(), argv.begin(), argv.end());
    VerbRun run;
    run.status = ctlMain(full, captured);
    const MutexLock lock(buffers->mutex);
    run.out = std::move(buffers->out);
    run.err = std::move(buffers->err);
    return run;
}

void CtlRunner::mcp(bool readOnly, bool dumpTools) const {
    if (dumpTools) {
        env.out(SafeText::escape(CtlMCPServer::toolsListJSON(readOnly) + "\n", true));
        return;
    }
    const CtlMCPServer server(env, supportDir, readOnly);
    server.serveStdio();
}

}  // namespace marnow
