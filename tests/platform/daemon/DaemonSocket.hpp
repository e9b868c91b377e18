// One request through the daemon's real control socket: the daemon's
// executor runs on a thread of its own for the exchange and is stopped again
// before the call returns, so the test may touch the harness (virtual time,
// fakes) between requests without racing the daemon.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <thread>

#include "core/json/JSON.hpp"
#include "tests/platform/control/ControlTestSupport.hpp"
#include "tests/platform/daemon/DaemonHarness.hpp"
#include "tests/platform/daemon/ExecutorThread.hpp"

#include <set>
#include <string>

namespace marnow::test {

// The member names of a JSON object.
inline std::set<std::string> keysOf(const JSONValue& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.asObject()) {
        keys.insert(key);
    }
    return keys;
}

inline std::string requestFor(IPCVerb verb, const std::string& label = "", bool force = false,
                              bool kill = false) {
    IPCRequest request;
    request.id = "t";
    request.verb = verb;
    if (!label.empty()) {
        request.label = label;
    }
    request.force = force;
    request.kill = kill;
    return request.encoded();
}

// The reply as one comparable text: the canonical result of a success, or
// "<code> <message>" of a failure.
inline std::string askOverSocket(DaemonHarness& h, const std::string& line) {
    std::string reply;
    {
        const ExecutorThread executor(h.io());
        RawClient client(h.supportDir() + "/run/control.sock");
        EXPECT_TRUE(client.connected());
        client.send(line + "\n");
        reply = client.readLine().value_or("");
    }
    h.settle();
    const auto response = IPCResponse::decode(reply);
    if (!response) {
        return "undecodable: " + reply;
    }
    if (response->ok()) {
        return response->result ? json::canonical(*response->result) : "null";
    }
    return std::string(rawValue(response->error->code())) + " " + response->error->message();
}

inline std::string askOverSocket(DaemonHarness& h, IPCVerb verb, const std::string& label = "",
                                 bool force = false, bool kill = false) {
    return askOverSocket(h, requestFor(verb, label, force, kill));
}

}  // namespace marnow::test
