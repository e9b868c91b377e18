#include "MarnowPlatform/control/ControlServerCore.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "MarnowPlatform/linux/PeerToken.hpp"
#include "core/ipc/IPCCodec.hpp"
#include "core/text/NumberFormat.hpp"

namespace marnow {

namespace {

constexpr std::size_t kReadChunk = 2048;
constexpr double kRefusalBudget = 0.2;
constexpr double kAnswerBudget = 1.0;

// The verbs that may use the reserves of the shared bucket and of the
// in-flight places: the read-only views the app polls.
bool usesReserve(IPCVerb verb) noexcept {
    return verb == IPCVerb::list || verb == IPCVerb::status || verb == IPCVerb::health;
}

// The verbs whose requests are logged at info level; the rest at debug.
bool changesState(IPCVerb verb) noexcept {
    switch (verb) {
        case IPCVerb::enable:
        case IPCVerb::disable:
        case IPCVerb::kickstart:
        case IPCVerb::stop:
        case IPCVerb::reload:
        case IPCVerb::runNow:
            return true;
        default:
            return false;
    }
}

// Resumes after `seconds` of real time (the pause after a failed accept).
asio::awaitable<void> pause(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

// ---------------------------------------------------------------------------
// Accepting and admission

asio::awaitable<void> ControlServer::Core::acceptLoop() {
    auto self = shared_from_this();
    while (!stopped_ && acceptor_) {
        std::error_code error;
        co_await acceptor_->async_wait(asio::local::stream_protocol::acceptor::wait_read,
                                       asio::redirect_error(asio::use_awaitable, error));
        if (stopped_ || !acceptor_) {
            break;
        }
        if (error) {
            continue;
        }
        // accept4 itself, so the descriptor is close-on-exec from its first
        // moment (a spawn on another thread must never inherit it).
        UniqueFd accepted(
            ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (accepted.get() < 0) {
            if (const double wait = ControlServer::acceptBackoff(errno); wait > 0) {
                co_await pause(wait);
            }
            continue;
        }
        Socket socket(io_);
        std::error_code assigned;
        socket.assign(asio::local::stream_protocol(), accepted.get(), assigned);
        if (assigned) {
            continue;
        }
        accepted.release();  // the socket's now
        asio::co_spawn(io_, admit(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> ControlServer::Core::admit(Socket socket) {
    auto self = shared_from_this();
    {
        const MutexLock lock(mutex_);
        ++stats_.accepted;
    }
    // SO_NOSIGPIPE has no Linux counterpart: every send passes MSG_NOSIGNAL.
    const int fd = socket.native_handle();
    const std::optional<PeerCredential> peer = peerCheck_ ? peerCheck_(fd) : std::nullopt;
    if (!peer) {
        countRefusal("peer credentials unavailable");
        log_.error("control.refused", {{"reason", "peer credentials unavailable"}});
        co_await refuse(std::move(socket),
                        IPCResponse::failure(
                            std::nullopt, IPCError(IPCErrorCode::forbidden, "peer credentials unavailable")));
        co_return;
    }
    if (peer->uid != config_.expectedUID) {
        countRefusal("wrong uid");
        log_.error("control.refused", {{"peerUid", std::to_string(peer->uid)}, {"reason", "wrong uid"}});
        co_await refuse(std::move(socket),
                        IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::forbidden, "wrong uid")));
        co_return;
    }
    // Whether the peer is the app (which may take the reserved places) is
    // asked only of a connection beyond the ordinary limit: the check reads
    // the peer's program, and every other connection is admitted without it.
    int limit = config_.maxConnections;
    bool admitted = takeConnection(limit);
    if (!admitted && appPeerCheck_) {
        auto asking = askApp(fd);
        const AppVerdict verdict = co_await std::move(asking);
        if (stopped_) {
            co_return;
        }
        if (verdict == AppVerdict::unanswered) {
            const std::string seconds = formatDouble(kAppCheckTimeout);
            countRefusal("peer check timeout");
            log_.error(
                "control.refused",
                {{"limit", std::to_string(limit)}, {"reason", "peer check timeout"}, {"seconds", seconds}});
            co_await refuse(
                std::move(socket),
                IPCResponse::failure(
                    std::nullopt,
                    IPCError(IPCErrorCode::busy,
                             "too many connections; the peer's program could not be identified in " +
                                 seconds + " s")));
            co_return;
        }
        if (verdict == AppVerdict::app) {
            limit += config_.reservedAppConnections;
            admitted = takeConnection(limit);
        }
    }
    if (!admitted) {
        countRefusal("too many connections");
        log_.error("control.refused", {{"limit", std::to_string(limit)}, {"reason", "too many connections"}});
        co_await refuse(
            std::move(socket),
            IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::busy, "too many connections")));
        co_return;
    }
    const double now = clock_->now();
    auto connection = std::make_shared<Connection>(std::move(socket), now, config_.bucketRefillPerSecond,
                                                   config_.bucketCapacity);
    std::error_code ignored;
    connection->socket.non_blocking(true, ignored);
    open_.push_back(connection);
    try {
        co_await serve(connection);
    } catch (...) {
        // Out of memory while serving: the connection ends like any other.
    }
    connection->socket.close(ignored);
    open_.remove_if([](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
    const MutexLock lock(mutex_);
    --connections_;
}

asio::awaitable<ControlServer::Core::AppVerdict> ControlServer::Core::askApp(int fd) {
    // Not a copy of the socket's number: the check may outlive this
    // connection, and a number closed here may name another file by then.
    auto copy = std::make_shared<UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy->get() < 0) {
        co_return AppVerdict::other;
    }
    const std::string program = PeerToken::executableName(fd).value_or(std::string());
    // Counted from the request, before the check can begin.
    const double deadline = clock_->now() + kAppCheckTimeout;
    auto wait = std::make_shared<AppWait>(io_);
    const std::weak_ptr<AppWait> weakWait = wait;
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    const PeerCheckQueue::Admission admission =
        appChecks_.submit(program, [check = appPeerCheck_, copy, wanted, gate = gate_, &io = io_, weakWait] {
            if (!wanted->load()) {
                return;  // its connection stopped waiting before its turn
            }
            const bool app = check(copy->get());
            const MutexLock lock(gate->mutex);
            if (!gate->open) {
                return;
            }
            asio::post(io, [weakWait, app] {
                if (const auto live = weakWait.lock()) {
                    live->answer = app;
                    live->wake.cancel();
                }
            });
        });
    if (admission == PeerCheckQueue::Admission::stalled) {
        co_return AppVerdict::unanswered;  // that program's check hangs already
    }
    if (admission == PeerCheckQueue::Admission::busy) {
        co_return AppVerdict::other;  // too many checks wait: no reserved place now
    }
    appWaits_.push_back(weakWait);
    auto timer = clock_->at(io_, deadline, [weakWait] {
        if (const auto live = weakWait.lock()) {
            live->wake.cancel();
        }
    });
    std::error_code ignored;
    co_await wait->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    timer->cancel();
    wanted->store(false);
    appWaits_.remove_if([](const std::weak_ptr<AppWait>& weak) { return weak.expired(); });
    if (!wait->answer) {
        co_return AppVerdict::unanswered;
    }
    co_return *wait->answer ? AppVerdict::app : AppVerdict::other;
}

asio::awaitable<void> ControlServer::Core::refuse(Socket socket, IPCResponse response) {
    co_await writeResponse(socket, response, kRefusalBudget);
    // Shut down, not only closed: an app check that has not returned holds a
    // copy of the descriptor, and the peer must see the end now.
    std::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
}

// ---------------------------------------------------------------------------
// Connections

double ControlServer::Core::nextDeadline(const Connection& connection) const {
    // A hair past each limit: the limits below are "more than".
    constexpr double past = 1e-6;
    double deadline =
        std::min(connection.started + config_.maxConnectionAge, connection.lastRead + config_.idleTimeout);
    if (connection.lineStarted) {
        deadline = std::min(deadline, *connection.lineStarted + config_.lineTimeout);
    }
    return deadline + past;
}

asio::awaitable<void> ControlServer::Core::serve(std::shared_ptr<Connection> connection) {
    if (stopped_) {
        co_return;
    }
    Socket& socket = connection->socket;
    char buffer[kReadChunk];
    for (;;) {
        // Wait until the socket is readable or the earliest limit passes.
        bool timedOut = false;
        auto timer = clock_->at(io_, nextDeadline(*connection), [&socket, &timedOut] {
            timedOut = true;
            std::error_code ignored;
            socket.cancel(ignored);
        });
        std::error_code waitError;
        co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, waitError));
        timer->cancel();
        const bool readable = !waitError;
        if (waitError && !timedOut && waitError != asio::error::operation_aborted) {
            co_return;
        }
        const double now = clock_->now();
        if (now - connection->started > config_.maxConnectionAge) {
            countRefusal("max connection age");
            log_.info("control.closed", {{"reason", "max connection age"}});
            co_await writeResponse(
                socket,
                IPCResponse::failure(std::nullopt,
                                     IPCError(IPCErrorCode::timeout, "connection exceeded maximum age")),
                kRefusalBudget);
            co_return;
        }
        if (now - connection->lastRead > config_.idleTimeout) {
            countRefusal("idle timeout");
            log_.info("control.closed", {{"reason", "idle timeout"}});
            co_return;
        }
        if (connection->lineStarted && now - *connection->lineStarted > config_.lineTimeout) {
            countRefusal("line timeout");
            log_.error("control.refused", {{"reason", "line timeout"}});
            co_await writeResponse(
                socket,
                IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::timeout,
                                                            "request line not completed in " +
                                                                formatDouble(config_.lineTimeout) + " s")),
                kRefusalBudget);
            co_return;
        }
        if (readable) {
            std::error_code readError;
            const std::size_t count = socket.read_some(asio::buffer(buffer, sizeof buffer), readError);
            if (readError == asio::error::eof) {
                co_return;
            }
            if (readError) {
                if (readError != asio::error::would_block && readError != asio::error::interrupted) {
                    co_return;
                }
            } else {
                connection->lastRead = now;
                if (connection->pending.empty()) {
                    connection->lineStarted = now;
                }
                connection->pending.append(buffer, count);
            }
        }

        for (std::size_t newline = connection->pending.find('\n'); newline != std::string::npos;
             newline = connection->pending.find('\n')) {
            const std::string line = connection->pending.substr(0, newline);
            connection->pending.erase(0, newline + 1);
            if (connection->bucket.take(now)) {
                if (!co_await serveLine(line, *connection, now)) {
                    co_return;
                }
                connection->streak = 0;
                connection->lineStarted =
                    connection->pending.empty() ? std::nullopt : std::optional<double>(clock_->now());
                continue;
            }
            countRefusal("rate limited");
            if (connection->streak == 0) {
                log_.error("control.refused", {{"reason", "rate limited"}});
            }
            if (!co_await writeResponse(
                    socket,
                    IPCResponse::failure(std::nullopt,
                                         IPCError(IPCErrorCode::rateLimited, "too many requests; slow down")),
                    kAnswerBudget)) {
                co_return;
            }
            ++connection->streak;
            if (connection->streak >= config_.floodCloseAfter) {
                countRefusal("flood closed");
                log_.error("control.closed",
                           {{"reason", "flood"}, {"refused", std::to_string(connection->streak)}});
                co_return;
            }
            connection->lineStarted = connection->pending.empty() ? std::nullopt : std::optional<double>(now);
        }

        if (connection->pending.size() > IPCCodec::maxRequestBytes) {
            countRefusal("oversize");
            log_.error("control.refused",
                       {{"bytes", std::to_string(connection->pending.size())}, {"reason", "oversize"}});
            co_await writeResponse(
                socket,
                IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::tooLarge,
                                                            "request exceeds 4096 bytes without a newline")),
                kAnswerBudget);
            co_return;
        }
        if (stopped_) {
            co_return;
        }
    }
}

asio::awaitable<bool> ControlServer::Core::serveLine(const std::string& line, Connection& connection,
                                                     double now) {
    const IPCParseResult parsed = IPCCodec::parse(line);
    if (const IPCError* error = std::get_if<IPCError>(&parsed)) {
        const bool tooLarge = error->code() == IPCErrorCode::tooLarge;
        const char* reason = tooLarge ? "oversized" : "malformed";
        countRefusal(reason);
        log_.error("control.refused", {{"detail", error->message()}, {"reason", reason}});
        const bool written = co_await writeResponse(
            connection.socket, IPCResponse::failure(ControlServer::requestIdFromLine(line), *error),
            kAnswerBudget);
        co_return written && !tooLarge;
    }
    const IPCRequest& request = std::get<IPCRequest>(parsed);
    const std::string verb(rawValue(request.verb));

    const bool admitted = globalBucket_.take(now) || (usesReserve(request.verb) && reservedBucket_.take(now));
    if (!admitted) {
        countRefusal("rate limited");
        log_.error("control.refused", {{"reason", "shared budget spent"}, {"verb", verb}});
        co_return co_await writeResponse(
            connection.socket,
            IPCResponse::failure(request.id, IPCError(IPCErrorCode::rateLimited,
                                                      "the daemon is busy with other clients; slow down")),
            kAnswerBudget);
    }

    const double handlerStart = clock_->now();
    const IPCResponse response = co_await runHandler(request);
    {
        const MutexLock lock(mutex_);
        ++stats_.served;
    }
    const double elapsedMs = (clock_->now() - handlerStart) * 1000.0;
    LogFields fields{{"verb", verb},
                     {"id", request.id},
                     {"ok", response.ok() ? "true" : "false"},
                     {"ms", std::to_string(elapsedMs > 0 ? static_cast<std::int64_t>(elapsedMs) : 0)}};
    if (request.label) {
        fields["label"] = *request.label;
    }
    if (response.error) {
        fields["error"] = std::string(rawValue(response.error->code()));
    }
    if (changesState(request.verb)) {
        log_.info("control.request", fields);
    } else {
        log_.debug("control.request", fields);
    }
    co_return co_await writeResponse(connection.socket, response, config_.writeTimeout);
}

asio::awaitable<IPCResponse> ControlServer::Core::runHandler(const IPCRequest& request) {
    const std::string verb(rawValue(request.verb));
    bool admitted = false;
    {
        const MutexLock lock(mutex_);
        const int limit = config_.maxInFlight + (usesReserve(request.verb) ? config_.reservedInFlight : 0);
        if (inFlight_ < limit) {
            ++inFlight_;
            admitted = true;
        } else {
            ++stats_.refused["too many in flight"];
        }
    }
    if (!admitted) {
        log_.error("control.refused",
                   {{"limit", std::to_string(config_.maxInFlight)}, {"reason", "too many in flight"}});
        co_return IPCResponse::failure(
            request.id, IPCError(IPCErrorCode::busy, "the daemon is already handling " +
                                                         std::to_string(config_.maxInFlight) + " requests"));
    }

    // The place goes back once: when the answer arrives, or when the wait
    // for it ends at the handler's time-out (the work may go on; it no longer
    // holds a place that other requests need).
    auto place = std::make_shared<std::atomic<bool>>(true);
    const auto givePlaceBack = [self = shared_from_this(), place] {
        if (place->exchange(false)) {
            const MutexLock lock(self->mutex_);
            --self->inFlight_;
        }
    };
    auto box = std::make_shared<ControlReplyBox>(request.id, givePlaceBack, [log = log_, verb] {
        log.error("control.handler.failed",
                  {{"error", "the request was dropped without an answer"}, {"verb", verb}});
    });
    {
        // This copy keeps the reply alive while handle() runs, so a throw is
        // reported with its own text below.
        const ControlReply reply(box);
        try {
            handler_->handle(request, reply);
        } catch (const IPCError& error) {
            // A coded refusal is an answer, whoever throws it.
            box->deliver(IPCResponse::failure(request.id, error));
        } catch (const std::exception& error) {
            if (box->deliver(
                    IPCResponse::failure(request.id, IPCError(IPCErrorCode::internal, "internal error")))) {
                log_.error("control.handler.failed", {{"error", error.what()}, {"verb", verb}});
            }
        } catch (...) {
            if (box->deliver(
                    IPCResponse::failure(request.id, IPCError(IPCErrorCode::internal, "internal error")))) {
                log_.error("control.handler.failed", {{"error", "unknown exception"}, {"verb", verb}});
            }
        }
    }

    std::optional<IPCResponse> answer = co_await awaitAnswer(box, clock_->now() + config_.handlerTimeout);
    if (answer) {
        co_return std::move(*answer);
    }
    givePlaceBack();
    countRefusal("handler timeout");
    log_.error("control.handler.timeout", {{"id", request.id}, {"verb", verb}});
    co_return IPCResponse::failure(request.id,
                                   IPCError(IPCErrorCode::timeout, "the daemon did not answer in " +
                                                                       formatDouble(config_.handlerTimeout) +
                                                                       " s; the request may still complete"));
}

asio::awaitable<std::optional<IPCResponse>> ControlServer::Core::awaitAnswer(
    std::shared_ptr<ControlReplyBox> box, double deadline) {
    if (auto answer = box->answer()) {
        co_return answer;
    }
    // The first of the answer and the deadline wakes the waiting timer.
    // What the callbacks below may touch, and only while the wait lasts.
    struct Wait {
        explicit Wait(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
        asio::steady_timer wake;
        bool alive = true;
        bool answered = false;
    };
    // Only this frame owns the wait: a callback that outlives it (a late
    // answer's post, dropped when the io_context shuts down) must not be the
    // one to destroy its timer after the timer service is gone.
    auto wait = std::make_shared<Wait>(io_);
    const std::weak_ptr<Wait> weakWait = wait;
    box->whenAnswered([this, weakWait] {
        asio::post(io_, [weakWait] {
            if (const auto live = weakWait.lock(); live && live->alive) {
                live->answered = true;
                live->wake.cancel();
            }
        });
    });
    auto timer = clock_->at(io_, deadline, [weakWait] {
        if (const auto live = weakWait.lock(); live && live->alive) {
            live->wake.cancel();
        }
    });
    // However this wait ends (the connection's coroutine may be destroyed
    // with its io_context), a late answer or deadline wakes nothing.
    struct Unhook {
        ControlReplyBox& box;
        Wait& wait;
        ~Unhook() {
            wait.alive = false;
            box.stopWaiting();
        }
    } unhook{*box, *wait};
    std::error_code ignored;
    co_await wait->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    timer->cancel();
    if (wait->answered) {
        co_return box->answer();
    }
    box->cancel();
    co_return std::nullopt;
}

asio::awaitable<bool> ControlServer::Core::writeResponse(Socket& socket, const IPCResponse& response,
                                                         double budget) {
    std::string bytes = response.encoded();
    bytes.push_back('\n');
    bool timedOut = false;
    auto timer = clock_->at(io_, clock_->now() + budget, [&socket, &timedOut] {
        timedOut = true;
        std::error_code ignored;
        socket.cancel(ignored);
    });
    std::size_t written = 0;
    std::error_code error;
    // The budget may run out between two sends, when there is nothing to
    // cancel: the next send must not begin then.
    while (written < bytes.size() && !error && !timedOut) {
        // Sockets send with MSG_NOSIGNAL: a peer that went away never raises
        // SIGPIPE.
        const std::size_t sent =
            co_await socket.async_send(asio::buffer(bytes.data() + written, bytes.size() - written),
                                       MSG_NOSIGNAL, asio::redirect_error(asio::use_awaitable, error));
        written += sent;
    }
    timer->cancel();
    if (written == bytes.size()) {
        co_return true;
    }
    if (timedOut) {
        countRefusal("write timeout");
        log_.error("control.refused", {{"bytes", std::to_string(bytes.size())},
                                       {"reason", "write timeout"},
                                       {"written", std::to_string(written)}});
    }
    co_return false;
}

}  // namespace marnow
