// One request of the control protocol, as the control tool and the app send
// it and as the daemon's server hands it to its handler after parsing.
//
// On the wire a request is one JSON object on one line:
//   {"force":true,"id":"ctl-4242","label":"com.example.backup","v":1,"verb":"enable"}
// IPCCodec (IPCCodec.hpp) parses and checks such lines; encoded() writes one.
//
// Plain values; safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text/RawValue.hpp"

namespace marnow {

// What a request asks for. The cases are their wire words, in this order.
enum class IPCVerb { list, status, enable, disable, kickstart, stop, reload, runNow, tail, health, absorbed };

template <>
struct RawValues<IPCVerb> {
    static constexpr std::string_view typeName = "IPCVerb";
    static constexpr std::array<std::pair<IPCVerb, std::string_view>, 11> cases = {{
        {IPCVerb::list, "list"},
        {IPCVerb::status, "status"},
        {IPCVerb::enable, "enable"},
        {IPCVerb::disable, "disable"},
        {IPCVerb::kickstart, "kickstart"},
        {IPCVerb::stop, "stop"},
        {IPCVerb::reload, "reload"},
        {IPCVerb::runNow, "runNow"},
        {IPCVerb::tail, "tail"},
        {IPCVerb::health, "health"},
        {IPCVerb::absorbed, "absorbed"},
    }};
};

inline constexpr auto kAllIPCVerbs = allCases<IPCVerb>();

// True for the verbs that act on one job: status, enable, disable, kickstart,
// stop, runNow and tail.
bool ipcVerbNeedsLabel(IPCVerb verb) noexcept;

// Which log file a tail request reads. The wire words are "stdout" and
// "stderr" (the C library reserves those two names, hence the spelling here).
enum class IPCLogStream { stdOut, stdErr };

template <>
struct RawValues<IPCLogStream> {
    static constexpr std::string_view typeName = "IPCLogStream";
    static constexpr std::array<std::pair<IPCLogStream, std::string_view>, 2> cases = {{
        {IPCLogStream::stdOut, "stdout"},
        {IPCLogStream::stdErr, "stderr"},
    }};
};

struct IPCRequest {
    static constexpr std::int64_t defaultTailLines = 50;
    static constexpr std::int64_t maxTailLines = 500;

    std::string id;  // echoed in the response
    IPCVerb verb = IPCVerb::list;
    std::optional<std::string> label;            // for the verbs that need one
    bool kill = false;                           // kickstart: stop a running copy first
    bool force = false;                          // enable: the enable verb's force
    IPCLogStream stream = IPCLogStream::stdOut;  // tail: which log
    std::int64_t lines = defaultTailLines;       // tail: how many lines

    // The request object without its line feed, keys sorted, slashes plain.
    // Always v (1), id and verb; label only when the verb needs one and the
    // request has one; force only for enable and only when true; kill only for
    // kickstart and only when true; stream and lines always for tail. Nothing
    // else, whatever the other fields hold.
    std::string encoded() const;

    friend bool operator==(const IPCRequest&, const IPCRequest&) = default;
};

}  // namespace marnow
