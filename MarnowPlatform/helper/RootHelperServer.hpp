// RootHelperServer: the listening side of marnow-helper on
// /var/run/com.tandry.quillon.helper.sock (HelperSocketCore.hpp has the
// socket, its lock file, its limits and its threads).
//
// With a console-user operation (the helper as root), the kernel's uid of
// the peer is checked first, on the accept thread, before anything is read:
// no console user: closed without a reply, "no console user"; a uid other
// than the console user's: forbidden "this process may not use the helper"
// and closed at once, "peer refused". So no other user's connections can
// crowd out the console user's programs.
//
// The core reads each admitted connection's request line (one line of at
// most 16,384 bytes within 5 s; none: "no request line"; more bytes without
// a line feed: tooLarge "request exceeds 16384 bytes") without a thread and
// without a place: silent connections, however many of one user, keep no
// request out. A complete request takes a place (8 at once, 8 of one uid);
// one that finds none waits its turn for at most 4 s, then hears internal
// "the helper is busy; try again" ("busy"). With its place, in order (one
// request and one answer, then it closes):
//   1. identify the peer (the peer verifier, PeerVerifier.hpp); none: closed without a
//      reply, "peer unidentified", logged. Identifying reads the peer's
//      program, which may lie on a volume that stopped answering, so it runs
//      on a PeerCheckQueue grouped by the peer's program as the kernel names
//      it (`peerProgram`), on a copy of the descriptor, and the connection
//      waits for it at most `peerCheckTimeout`: no answer in time, or that
//      program's check already hangs: forbidden "this process could not be
//      identified in <peerCheckTimeout> s (its program's volume does not
//      answer)", "peer check timeout", logged, and the place is given back.
//      A check that hangs holds one thread per program, never a place;
//   2. with a console-user operation: the console user is asked again (it
//      may have changed since the connection was admitted); none: closed
//      without a reply, "no console user", logged; otherwise only processes
//      of that user are admitted;
//   3. the policy's role for the peer; none: forbidden "this process may not
//      use the helper", "peer refused", logged with the policy's reason and
//      the uid;
//   4. one token of the peer uid's bucket (30 at once, 10 a second); none:
//      forbidden "too many requests; slow down", "rate limited";
//   5. HelperCodec::parse of the line; a fault: its error as the reply,
//      "malformed", logged with the code;
//   6. RootHelperService::handle with the role, the peer's token and a test
//      of whether the peer is still connected; its answer is written and
//      counted as served.
// Replies before the service carry no id and no result.
//
// Log category "helper-socket": helper.listening (socket), helper.stopped,
// helper.refused (reason; uid for a refused peer, code for a malformed line).
// A refused peer's line (peer unidentified, no console user, peer refused)
// is written at most once every 10 s per reason; the next one carries
// "suppressed", the number left out in between.
//
// start() throws RootHelperServerError; stop() is idempotent and safe from any
// thread (helper.stopped is logged once). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "MarnowPlatform/control/ControlClock.hpp"
#include "MarnowPlatform/helper/HelperSocketCore.hpp"
#include "MarnowPlatform/helper/PeerVerifier.hpp"
#include "MarnowPlatform/helper/RootHelperService.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "core/helper/HelperPeerPolicy.hpp"

namespace marnow {

struct RootHelperServerConfig {
    std::string socketPath;
    int maxConnections = 8;
    int maxConnectionsPerUid = 8;
    double lineTimeout = 5;
    double writeTimeout = 5;
    double bucketCapacity = 30;
    double bucketRefillPerSecond = 10;
    double peerCheckTimeout = 5;

    RootHelperServerConfig() = default;
    explicit RootHelperServerConfig(std::string path) : socketPath(std::move(path)) {}
};

class RootHelperServer {
  public:
    // The user at the console, or nothing.
    using ConsoleUid = std::function<std::optional<std::uint32_t>()>;
    // The program of the peer of a connected socket, as identifications are
    // grouped by; must not wait. Nothing: the peer's program is unknown.
    using PeerProgram = std::function<std::optional<std::string>(int fd)>;

    // An empty `peerProgram`: PeerToken::executableName.
    RootHelperServer(RootHelperServerConfig config, HelperPeerPolicy policy,
                     std::shared_ptr<const PeerVerifier> verifier, std::shared_ptr<RootHelperService> service,
                     ConsoleUid consoleUid = {}, std::shared_ptr<ControlClock> clock = {},
                     PeerProgram peerProgram = {});
    ~RootHelperServer();
    RootHelperServer(const RootHelperServer&) = delete;
    RootHelperServer& operator=(const RootHelperServer&) = delete;

    void start();
    void stop() noexcept;

    std::map<std::string, std::int64_t, std::less<>> refusals() const { return core_->refusals(); }
    std::int64_t served() const { return core_->served(); }
    // Connection threads alive now (places taken), and connections open
    // without a place.
    int connections() const { return core_->connections(); }
    int openConnections() const { return core_->openConnections(); }
    const RootHelperServerConfig& config() const noexcept { return config_; }

    // What the connection threads use; they hold it, so it lives as long as
    // the last of them.
    struct Parts;
    class RefusalLog;

  private:
    RootHelperServerConfig config_;
    std::shared_ptr<const Parts> parts_;
    std::shared_ptr<HelperSocketCore> core_;
};

}  // namespace marnow
