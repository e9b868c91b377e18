// CtlClient: the client side of the daemon's control socket. One blocking
// exchange per call on the caller's thread, no connection kept: one request
// line out, one response line in.
//
// Time limits: connecting and writing the request share one limit (the
// kernel's send time-out, which also bounds a connect to a listener whose
// backlog is full); reading the answer then has its own deadline of the same
// length, waited for in polls of 100 ms. Writes never raise SIGPIPE.
//
// Every failure is a value: `unreachable` (nobody listening, the request not
// sent in full, no answer in time) or `protocolViolation` (something came
// back that is not an acceptable answer). An unreachable daemon that took
// the connection (or whose full backlog held it) but gave no answer is
// `connected`: a daemon runs there and does not answer, which a second
// daemon would not mend. A response carrying an error is a success of the
// transport. When the send fails because the server closed (EPIPE,
// ECONNRESET), what it wrote before closing is still read: a server with
// every place taken answers busy that way.
//
// Stateless; separate threads may call send at the same time.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "core/ipc/IPCRequest.hpp"
#include "core/ipc/IPCResponse.hpp"

namespace marnow {

struct CtlTransportError {
    enum class Kind { unreachable, protocolViolation };
    Kind kind;
    std::string text;
    // unreachable only: something listens at the socket, but no answer came.
    bool connected = false;

    static CtlTransportError unreachable(std::string text) { return {Kind::unreachable, std::move(text)}; }
    static CtlTransportError notAnswering(std::string text) {
        return {Kind::unreachable, std::move(text), true};
    }
    static CtlTransportError protocolViolation(std::string text) {
        return {Kind::protocolViolation, std::move(text)};
    }
    friend bool operator==(const CtlTransportError&, const CtlTransportError&) = default;
};

using CtlSendResult = std::variant<IPCResponse, CtlTransportError>;

// The outcome of asking the daemon to reload; the names are also the words
// the job-file change report prints.
enum class CtlReloadOutcome { reloaded, daemonUnreachable, rateLimited, failed, notContacted };
std::string_view ctlReloadOutcomeWord(CtlReloadOutcome outcome) noexcept;

struct CtlClient {
    CtlClient() = delete;

    // The largest response line accepted, without its line feed.
    static constexpr std::size_t maxResponseBytes = 8'388'608;
    // The longest socket path tried, in bytes.
    static constexpr std::size_t maxSocketPathBytes = 103;

    static CtlSendResult send(const IPCRequest& request, const std::string& socketPath,
                              double timeoutSeconds);

    // Whether no process owns the socket at `socketPath`: its path is
    // absent, or a connection to it is refused (a socket file left by a
    // daemon that is gone). A daemon that is stopped or too busy to answer
    // still owns it: the kernel takes the connection into its queue (or
    // finds the queue full), so the connection succeeds or would wait. A path
    // too long for a socket address is reached through a descriptor of its
    // folder, so it is judged like any other. Every other outcome cannot
    // tell, and counts as owned. Only then may a verb act on a job file as if
    // no daemon ran it. Does not wait.
    static bool nobodyOwnsSocket(const std::string& socketPath);
};

}  // namespace marnow
