// VolumeCalls: the daemon's one place for every call that may wait on a
// path a job names (a stat, realpath, access, open, mkdir, a folder listing,
// an inotify watch, a read): the paths of its gates, watchers, launches,
// logs and property lists. A network mount whose server went away holds
// such a call for as long as it is away; this is where the daemon knows
// which calls are out, so that a dead volume costs it a thread per dead path
// or mount and never stops anything else.
//
// A call is made inside a Scope, between enter(path) and the next enter()
// or leave(). enter():
//   - answers false at once, without a call, when the path has a call out
//     that outlived its time-out (the path does not answer), or when it lies
//     on a mount found not to answer (below);
//   - waits while another call on the same path is out and still within its
//     time-out (no second call is made for a path whose call has not
//     returned), then looks again;
//   - else registers the call: its time-out (`timeout` seconds on the
//     daemon's clock) runs from now, when the call begins. Work queued for a
//     thread is not a call yet, so a busy pool never makes a path silent.
// A call past its time-out makes its path one that does not answer until
// the call returns. The mount it lies on (MountTable, matched lexically) is
// then probed, by one stat of the mount point: a probe past its own time-out
// (or a call on the mount point itself) makes the whole mount one that does
// not answer, until a call on it returns. The probe tells a dead mount from
// a path that reached a dead volume through a link on a live one. While a
// probe of a mount is out no other probe of it is made, so a dead mount
// holds at most one probe.
//
// hop() runs work that makes such calls on a pool of `width` threads and
// hands its answer to the io_context (a work that finds nothing worth
// telling may end its hop quietly, Scope::answerQuietly(), and then nothing
// is posted); when a call of the work outlives its time-out, the hop is
// answered at once with that path as the one that did not answer, the
// thread is let go (BlockingPool::overdue: it no longer counts against the
// width) and what the work returns later goes to `late`. run() is hop() as
// an awaitable for the daemon's coroutines, honouring the awaiting
// coroutine's cancellation (operation_aborted).
//
// A Scope made on any other thread (the launch thread) registers that
// thread's calls the same way; its time-out marks the path, and the caller
// bounds its own wait. A Scope is also the current one of the thread that
// made it, for code below that has no Scope to hand: enterPath() and
// leavePath() act on it, and let every call through on a thread without one
// (the privileged helper, the control tool).
//
// The watchdog is one timer on the daemon's clock, armed for the earliest
// deadline of the calls out. A hop asked on the io_context's thread arms it
// there, for the earliest deadline its calls can have (now + the time-out),
// so that a call on a pool thread seldom has to post to the io_context to
// arm it; a timer that fires before a call's deadline arms the next one. A
// timer left when the last call has returned is not cancelled from the pool
// thread (that would be one more post): it is replaced by the next hop's,
// or fires once and is not armed again. An idle daemon holds no timer here
// once the time-out of its last call has passed.
//
// close() (on the io_context's thread, before it goes) ends the way back:
// nothing posts to the io_context afterwards, no timer is armed, and a
// waiting enter() answers false. The object itself lives as long as a
// thread that still uses it. Logs (category "volumes"): "mount.notAnswering"
// {mount}, "mount.answering" {mount, seconds}.
//
// Every member is safe from any thread, except close() and the
// continuations, which run on the io_context's thread.
#pragma once

#include <sys/stat.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MarnowPlatform/daemon/DaemonClock.hpp"
#include "MarnowPlatform/linux/MountTable.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowPlatform/util/BlockingPool.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {

// A stat with links followed: 0, or the errno of the failure.
using VolumeStat = std::function<int(const std::string& path, struct stat& out)>;

// What a hop gives back: what its work returned, or the path it was on when
// that call outlived its time-out (neither: the work threw).
template <class R>
struct HopResult {
    std::optional<R> value;
    std::string silentPath;
};

class VolumeCalls : public std::enable_shared_from_this<VolumeCalls> {
  public:
    struct Options {
        // Threads that count against the hops' pool.
        std::size_t width = 4;
        // Seconds a call on a path may take from when it begins.
        double timeout = 5;
        // The stat of a mount probe; empty: the system's (tests stand in a
        // volume that does not answer here).
        VolumeStat stat;
        // The mount table; null: this process's.
        std::shared_ptr<MountTable> mounts;
        // Counts hops whose work has not come back, and mount probes not
        // done, for tests that wait until the daemon is idle.
        std::shared_ptr<std::atomic<int>> pending;
        std::string threadName = "marnow.paths";
    };

    struct Hop;
    class Scope;

    static std::shared_ptr<VolumeCalls> make(asio::io_context& io, std::shared_ptr<DaemonClock> clock,
                                             Options options);
    ~VolumeCalls();
    VolumeCalls(const VolumeCalls&) = delete;
    VolumeCalls& operator=(const VolumeCalls&) = delete;

    // See the top of this file. On the io_context's thread; idempotent.
    void close();

    // Runs `work` on the pool; `then` gets its answer on the io_context (see
    // the top of this file). Nothing runs after close().
    template <class R>
    void hop(std::function<R(Scope&)> work, std::function<void(HopResult<R>)> then,
             std::function<void(R)> late = {});

    template <class R>
    asio::awaitable<HopResult<R>> run(std::function<R(Scope&)> work, std::function<void(R)> late = {});

    // Whether a call on `path` would be refused now (it or its mount does not
    // answer), without waiting and without a call.
    bool silent(const std::string& path);
    // Runs `then` on the io_context once a call on `path` would no longer be
    // refused: when the hung call that makes it silent (its own, or its
    // mount's) has returned, and at once (posted) when it is not silent now.
    // For a user that was refused without a call of its own, so that it
    // learns when the path answers again. Dropped at close().
    void whenAnswering(const std::string& path, std::function<void()> then);
    // The paths whose call outlived its time-out and has not returned, and
    // the mount points found not to answer.
    std::vector<std::string> silentPaths() const;
    std::vector<std::string> silentMounts() const;
    // Calls out now (within their time-out or not), and hung calls (past it).
    std::size_t callsOut() const;
    std::size_t hungCalls() const;
    // Threads in enter() that wait for the call out on their path to
    // return or outlive its time-out (a test that waits until the daemon is
    // idle counts them with the calls that do not return).
    std::size_t waiting() const;

    const Options& options() const noexcept { return options_; }
    // The mount table the calls are judged by.
    const std::shared_ptr<MountTable>& mounts() const noexcept { return mounts_; }
    BlockingPool& pool() noexcept { return *pool_; }

    // The current Scope of this thread: see the top of this file.
    static bool enterPath(const std::string& path);
    static void leavePath();

  private:
    struct Call {
        // The path as the caller gave it, and as it is kept (lexically
        // normal).
        std::string given;
        std::string path;
        std::uint64_t deadline = 0;  // uptime in nanoseconds
        bool silent = false;
        // The probe of this mount (by id), when the call is one.
        std::optional<MountPoint> probeOf;
        // The mount found for the path when it went silent.
        std::optional<MountPoint> mount;
        std::shared_ptr<Hop> hop;
    };
    struct MountState {
        std::string path;
        bool silent = false;
        bool probing = false;
        std::uint64_t since = 0;
    };

    VolumeCalls(asio::io_context& io, std::shared_ptr<DaemonClock> clock, Options options);

    // 0 when refused (the reason in `silentPath`).
    std::uint64_t begin(const std::string& path, const std::shared_ptr<Hop>& hop,
                        const std::optional<MountPoint>& probeOf);
    void end(std::uint64_t id);
    void armWatchdog(std::uint64_t deadline) REQUIRES(mutex_);
    void watchdog();
    void expire(std::uint64_t id, Call& call) REQUIRES(mutex_);
    void probe(const MountPoint& mount) REQUIRES(mutex_);
    bool silentLocked(const std::string& key) REQUIRES(mutex_);
    // Delivers what waits for a path that is no longer silent.
    void tellAnswering() REQUIRES(mutex_);
    // Posts `deliver` to the io_context through the gate; false once closed.
    bool deliver(std::function<void()> work) REQUIRES(mutex_);
    template <class R>
    void hopWith(std::shared_ptr<Hop> hop, std::function<R(Scope&)> work,
                 std::function<void(HopResult<R>)> then, std::function<void(R)> late);
    void beginHop(const std::shared_ptr<Hop>& hop);
    // Scope::answerQuietly().
    bool answerQuietly(const std::shared_ptr<Hop>& hop);
    // The hop's work came back with `deliver(first)`.
    void finished(const std::shared_ptr<Hop>& hop, std::function<void(bool first)> deliver);
    BlockingPool::Ticket post(const std::shared_ptr<Hop>& hop, std::function<void()> work);

    asio::io_context& io_;
    const std::shared_ptr<DaemonClock> clock_;
    const Options options_;
    const std::uint64_t timeoutNanos_;
    const std::shared_ptr<MountTable> mounts_;
    const std::shared_ptr<BlockingPool> pool_;
    const TesselLog log_;

    mutable Mutex mutex_;
    CondVar changed_;
    bool closed_ GUARDED_BY(mutex_) = false;
    std::uint64_t nextId_ GUARDED_BY(mutex_) = 1;
    std::map<std::uint64_t, Call> calls_ GUARDED_BY(mutex_);
    // The call out on a path that is still within its time-out.
    std::map<std::string, std::uint64_t> live_ GUARDED_BY(mutex_);
    // The paths that threads in enter() wait on, one entry a thread. A
    // thread counts as waiting only while its path has a call in live_: one
    // woken because that call returned or outlived its time-out is on its
    // way again, though it may not have run yet.
    std::multiset<std::string> waitingOn_ GUARDED_BY(mutex_);
    // The hung call of a path that does not answer.
    std::map<std::string, std::uint64_t> hung_ GUARDED_BY(mutex_);
    std::map<std::int64_t, MountState> mountStates_ GUARDED_BY(mutex_);
    // Hops not answered yet, for close().
    std::map<Hop*, std::shared_ptr<Hop>> waiting_ GUARDED_BY(mutex_);
    std::size_t silentMountCount_ GUARDED_BY(mutex_) = 0;
    // whenAnswering(): by the path (lexically normal) it waits for.
    std::multimap<std::string, std::function<void()>> answeringWaits_ GUARDED_BY(mutex_);
    // The deadline the watchdog is armed for, 0 when none.
    std::uint64_t armedFor_ GUARDED_BY(mutex_) = 0;
    DaemonTimerHandle watchdog_ GUARDED_BY(mutex_);
};

// One hop's state, shared by its thread, the watchdog and the io_context.
struct VolumeCalls::Hop {
    // Set once the hop was answered (by its work or by a time-out).
    bool answered = false;
    // Its work ended it without an answer: nothing is delivered.
    bool quiet = false;
    BlockingPool::Ticket ticket = 0;
    // Makes the answer of a hop whose call on `path` outlived its time-out.
    std::function<std::function<void()>(const std::string& path)> silent;
    // Hands a coroutine still waiting for the answer to its executor
    // unresumed, at close(); empty for a hop with a plain continuation.
    std::function<void()> drop;
};

class VolumeCalls::Scope {
  public:
    // Registers the calls of the thread that makes it with `calls` (null:
    // every call goes through) and becomes that thread's current Scope until
    // it goes.
    explicit Scope(std::shared_ptr<VolumeCalls> calls, std::shared_ptr<Hop> hop = nullptr);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // Before a call on `path`: false when it must not be made (see the top
    // of this file). Leaves the call entered before.
    bool enter(const std::string& path);
    // The call entered last has returned.
    void leave();
    // Ends the hop without an answer, for a work that found nothing worth
    // telling: what it returns is dropped and nothing is posted to the
    // io_context. False when the hop was answered already (a call of it
    // outlived its time-out): then what it returns comes late, as always.
    // Leaves the call entered before.
    bool answerQuietly();
    // The first path that enter() refused; empty when none was.
    const std::string& silentPath() const noexcept { return silentPath_; }

  private:
    friend class VolumeCalls;
    bool enterProbe(const MountPoint& mount);

    std::shared_ptr<VolumeCalls> calls_;
    std::shared_ptr<Hop> hop_;
    std::uint64_t current_ = 0;
    std::string silentPath_;
    Scope* previous_ = nullptr;
};

// VolumeCalls::enterPath() for the calls of one block on one path, left
// when the block ends: false when they must not be made. Not nested: a
// thread's scope has one call out at a time.
class PathCall {
  public:
    explicit PathCall(const std::string& path) : admitted_(VolumeCalls::enterPath(path)) {}
    ~PathCall() {
        if (admitted_) {
            VolumeCalls::leavePath();
        }
    }
    PathCall(const PathCall&) = delete;
    PathCall& operator=(const PathCall&) = delete;
    explicit operator bool() const noexcept { return admitted_; }

  private:
    bool admitted_;
};

template <class R>
void VolumeCalls::hop(std::function<R(Scope&)> work, std::function<void(HopResult<R>)> then,
                      std::function<void(R)> late) {
    hopWith<R>(std::make_shared<Hop>(), std::move(work), std::move(then), std::move(late));
}

template <class R>
void VolumeCalls::hopWith(std::shared_ptr<Hop> hop, std::function<R(Scope&)> work,
                          std::function<void(HopResult<R>)> then, std::function<void(R)> late) {
    auto answer = std::make_shared<std::function<void(HopResult<R>)>>(std::move(then));
    hop->silent = [answer](const std::string& path) -> std::function<void()> {
        return [answer, path] { (*answer)(HopResult<R>{std::nullopt, path}); };
    };
    beginHop(hop);
    post(hop, [weak = weak_from_this(), hop, work = std::move(work), answer, late = std::move(late)] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        std::optional<R> value;
        try {
            Scope scope(self, hop);
            value.emplace(work(scope));
        } catch (...) {
            // A work that throws answers with neither a value nor a path.
        }
        self->finished(hop, [answer, late, value = std::move(value)](bool first) mutable {
            if (first) {
                (*answer)(HopResult<R>{std::move(value), {}});
            } else if (late && value) {
                late(std::move(*value));
            }
        });
    });
}

template <class R>
asio::awaitable<HopResult<R>> VolumeCalls::run(std::function<R(Scope&)> work, std::function<void(R)> late) {
    // Not a coroutine of its own: the operation is made here and awaited by
    // the caller.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, HopResult<R>)>(
        [this, work = std::move(work), late = std::move(late)](auto handler) mutable {
            using Handler = decltype(handler);
            auto executor = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            // Taken once, on the io_context's thread: by the answer, by a
            // cancellation, or by close(), which hands it over unresumed.
            auto waiting = std::make_shared<std::optional<Handler>>(std::move(handler));
            auto lateShared = std::make_shared<std::function<void(R)>>(std::move(late));
            auto hop = std::make_shared<Hop>();
            hop->drop = [waiting, executor] {
                if (*waiting) {
                    Handler taken = std::move(**waiting);
                    waiting->reset();
                    asio::post(executor, [taken = std::move(taken)]() mutable {});
                }
            };
            if (slot.is_connected()) {
                slot.assign([waiting, executor](asio::cancellation_type) {
                    if (*waiting) {
                        Handler taken = std::move(**waiting);
                        waiting->reset();
                        asio::post(executor, [taken = std::move(taken)]() mutable {
                            std::move(taken)(asio::error::operation_aborted, HopResult<R>{});
                        });
                    }
                });
            }
            this->template hopWith<R>(
                std::move(hop), std::move(work),
                [waiting, lateShared](HopResult<R> result) {
                    if (*waiting) {
                        Handler taken = std::move(**waiting);
                        waiting->reset();
                        std::move(taken)(std::error_code(), std::move(result));
                    } else if (result.value && *lateShared) {
                        (*lateShared)(std::move(*result.value));  // the wait was cancelled
                    }
                },
                [lateShared](R value) {
                    if (*lateShared) {
                        (*lateShared)(std::move(value));
                    }
                });
        },
        asio::use_awaitable);
}

}  // namespace marnow
