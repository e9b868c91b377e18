// WorkPools: where the daemon runs what may block, and the way back to its
// executor. One pool per purpose, so that one kind of blocking work that
// stops answering cannot starve another:
//   keychain  Keychain reads (config.keychainMaxConcurrent at once)
//   launch    launches (config.launchMaxConcurrent)
//   gates     gate checks: quit sentinels and required paths, of user and
//             root jobs
//   files     file-system calls about job paths: watched and keep-alive
//             paths, and logs read for tail
//   network   TCP probes and the wait for the network
//   helper    requests to the privileged helper
//   launchd   launchd queries
//   ledger    ledger work that waits for ledger.lock (the trash proofs)
//   orphans   waits for an orphaned process to go
//   flush     the stop's last ledger flush, alone, so that nothing queued
//             anywhere else can hold up a stop
// and, apart, volumes(): every call on a path a job names or a launchd
// property list lies at, and the lists' decoding (VolumeCalls.hpp),
// whose own pool lets a call go when it outlives its time-out and makes no
// second call for a path or mount that does not answer.
// Their threads exist only while there is work (BlockingPool). Within one
// pool, a call that outlives its time-out is let go (BlockingPool::overdue),
// so a call that never returns holds its own thread, not the work behind it.
//
// offload() runs work on a pool and its continuation on the executor, unless
// the daemon is gone by then. run() is the same as an awaitable for the
// daemon's coroutines; it honours the awaiting coroutine's cancellation: a
// cancelled wait ends at once with operation_aborted, the work goes on alone,
// and its late result goes to `late` (when given) on the executor. runFor()
// is run() bounded by a time-out on the daemon's clock: past it the wait ends
// with nothing, the call is let go, and its late result goes to `late`.
//
// pending() counts work handed to a pool (or a hop of the volume calls)
// whose result has not come back to the executor, so a test can wait until
// the daemon is idle.
//
// The pools' threads are detached and may outlive the daemon and its
// io_context. Destroying WorkPools (on the executor's thread, while the
// io_context still exists) closes the way back: work that finishes later
// posts nothing, and each coroutine still waiting for a result is handed to
// the io_context unresumed, to be dropped with the others it holds, so no
// late thread touches a destroyed io_context or frame. The volume calls are
// closed the same way.
//
// Used on the daemon's executor only; pending() from any thread.
#pragma once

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
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "MarnowPlatform/daemon/DaemonClock.hpp"
#include "MarnowPlatform/fs/VolumeCalls.hpp"
#include "MarnowPlatform/util/BlockingPool.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {

class WorkPools {
  public:
    // `volumes` are the options of the volume calls (their `pending` is this
    // object's counter).
    WorkPools(asio::io_context& io, std::shared_ptr<DaemonClock> clock, std::size_t keychainWidth,
              std::size_t launchWidth, VolumeCalls::Options volumes = {});
    ~WorkPools();
    WorkPools(const WorkPools&) = delete;
    WorkPools& operator=(const WorkPools&) = delete;

    // The daemon; continuations run only while it lives.
    void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    BlockingPool& keychain() noexcept { return *keychain_; }
    BlockingPool& launch() noexcept { return *launch_; }
    BlockingPool& gates() noexcept { return *gates_; }
    BlockingPool& files() noexcept { return *files_; }
    BlockingPool& network() noexcept { return *network_; }
    BlockingPool& helper() noexcept { return *helper_; }
    BlockingPool& launchd() noexcept { return *launchd_; }
    BlockingPool& ledger() noexcept { return *ledger_; }
    BlockingPool& orphans() noexcept { return *orphans_; }
    BlockingPool& flush() noexcept { return *flush_; }
    VolumeCalls& volumes() noexcept { return *volumes_; }
    const std::shared_ptr<VolumeCalls>& sharedVolumes() const noexcept { return volumes_; }
    // The files pool, for the watchers, whose work may outlive the daemon.
    const std::shared_ptr<BlockingPool>& sharedFiles() const noexcept { return files_; }

    int pending() const noexcept { return pending_->load(); }
    // The same counter, for the watchers' own calls.
    const std::shared_ptr<std::atomic<int>>& sharedPending() const noexcept { return pending_; }
    // Counts work the caller hands over itself (a read raced against a
    // time-out); each begin() needs one end() on the executor.
    void begin() noexcept { pending_->fetch_add(1); }
    void end() noexcept { pending_->fetch_sub(1); }

    template <class Work, class Then>
    BlockingPool::Ticket offload(BlockingPool& pool, Work work, Then then);
    // offload() for work nothing waits for and that may never return (a
    // probe whose time-out the caller keeps): not counted in pending(); its
    // continuation still goes back through the gate.
    template <class Work, class Then>
    BlockingPool::Ticket offloadUncounted(BlockingPool& pool, Work work, Then then);

    template <class R, class Work>
    asio::awaitable<R> run(BlockingPool& pool, Work work, std::function<void(R)> late = {}) {
        return initiate<R, R>(pool, std::nullopt, std::move(work), std::move(late));
    }

    template <class R, class Work>
    asio::awaitable<std::optional<R>> runFor(BlockingPool& pool, DaemonClock::Duration limit, Work work,
                                             std::function<void(R)> late = {}) {
        return initiate<std::optional<R>, R>(pool, limit, std::move(work), std::move(late));
    }

  private:
    // The way back to the executor, shared with the pools' threads.
    struct Gate {
        Mutex mutex;
        bool open GUARDED_BY(mutex) = true;
        std::uint64_t nextWait GUARDED_BY(mutex) = 0;
        // Lets go of a coroutine still waiting for a result, by wait number.
        std::map<std::uint64_t, std::function<void()>> waits GUARDED_BY(mutex);
    };

    // run() and runFor(): V is what the wait gives, R what the work returns.
    template <class V, class R, class Work>
    asio::awaitable<V> initiate(BlockingPool& pool, std::optional<DaemonClock::Duration> limit, Work work,
                                std::function<void(R)> late);

    asio::io_context& io_;
    std::shared_ptr<DaemonClock> clock_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::weak_ptr<void> owner_;
    std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<BlockingPool> keychain_;
    std::shared_ptr<BlockingPool> launch_;
    std::shared_ptr<BlockingPool> gates_;
    std::shared_ptr<BlockingPool> files_;
    std::shared_ptr<BlockingPool> network_;
    std::shared_ptr<BlockingPool> helper_;
    std::shared_ptr<BlockingPool> launchd_;
    std::shared_ptr<BlockingPool> ledger_;
    std::shared_ptr<BlockingPool> orphans_;
    std::shared_ptr<BlockingPool> flush_;
    std::shared_ptr<VolumeCalls> volumes_;
};

template <class Work, class Then>
BlockingPool::Ticket WorkPools::offload(BlockingPool& pool, Work work, Then then) {
    pending_->fetch_add(1);
    return pool.post([owner = owner_, pending = pending_, gate = gate_, &io = io_, work = std::move(work),
                      then = std::move(then)]() mutable {
        auto result = work();
        const MutexLock lock(gate->mutex);
        if (!gate->open) {
            return;
        }
        asio::post(io, [owner, pending, then = std::move(then), result = std::move(result)]() mutable {
            pending->fetch_sub(1);
            if (auto alive = owner.lock()) {
                then(std::move(result));
            }
        });
    });
}

template <class Work, class Then>
BlockingPool::Ticket WorkPools::offloadUncounted(BlockingPool& pool, Work work, Then then) {
    return pool.post(
        [owner = owner_, gate = gate_, &io = io_, work = std::move(work), then = std::move(then)]() mutable {
            auto result = work();
            const MutexLock lock(gate->mutex);
            if (!gate->open) {
                return;
            }
            asio::post(io, [owner, then = std::move(then), result = std::move(result)]() mutable {
                if (auto alive = owner.lock()) {
                    then(std::move(result));
                }
            });
        });
}

template <class V, class R, class Work>
asio::awaitable<V> WorkPools::initiate(BlockingPool& pool, std::optional<DaemonClock::Duration> limit,
                                       Work work, std::function<void(R)> late) {
    // Not a coroutine of its own: the operation is made here and awaited by
    // the caller, so no temporary of the work lives inside a co_await
    // expression (g++ 12 destroys such temporaries twice).
    pending_->fetch_add(1);
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, V)>(
        [&pool, &io = io_, clock = clock_, limit, owner = owner_, pending = pending_, gate = gate_,
         work = std::move(work), late = std::move(late)](auto handler) mutable {
            using Handler = decltype(handler);
            struct Wait {
                std::mutex mutex;
                std::optional<Handler> handler;
                DaemonTimerHandle timeout;
            };
            auto wait = std::make_shared<Wait>();
            auto executor = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            wait->handler.emplace(std::move(handler));
            // Takes the handler once: whoever comes first completes the wait.
            auto take = [wait]() -> std::optional<Handler> {
                const std::lock_guard lock(wait->mutex);
                std::optional<Handler> taken;
                if (wait->handler) {
                    taken.emplace(std::move(*wait->handler));
                    wait->handler.reset();
                    cancelTimer(wait->timeout);
                }
                return taken;
            };
            if (slot.is_connected()) {
                slot.assign([take, executor](asio::cancellation_type) mutable {
                    if (auto h = take()) {
                        asio::post(executor, [h = std::move(*h)]() mutable {
                            std::move(h)(asio::error::operation_aborted, V{});
                        });
                    }
                });
            }
            std::uint64_t id = 0;
            {
                const MutexLock lock(gate->mutex);
                id = gate->nextWait++;
                // Handed to the executor unrun: the io_context drops it with
                // the other coroutines it still holds, after the daemon.
                gate->waits.emplace(id, [take, executor] {
                    if (auto h = take()) {
                        asio::post(executor, [h = std::move(*h)]() mutable {});
                    }
                });
            }
            const BlockingPool::Ticket ticket =
                pool.post([take, executor, owner, pending, gate, id, work = std::move(work),
                           late = std::move(late)]() mutable {
                    R value = work();
                    const MutexLock lock(gate->mutex);
                    if (!gate->open) {
                        return;
                    }
                    gate->waits.erase(id);
                    auto h = take();
                    asio::post(executor, [h = std::move(h), value = std::move(value), owner, pending,
                                          late = std::move(late)]() mutable {
                        pending->fetch_sub(1);
                        if (h) {
                            std::move (*h)(std::error_code(), V(std::move(value)));
                        } else if (late && owner.lock()) {
                            late(std::move(value));
                        }
                    });
                });
            if (!limit) {
                return;
            }
            // Past the limit the wait ends with nothing and the call is let
            // go; the gate keeps the pool alive while it is open.
            auto timer = clock->after(io, *limit, [take, executor, gate, &pool, ticket] {
                if (auto h = take()) {
                    asio::post(executor,
                               [h = std::move(*h)]() mutable { std::move(h)(std::error_code(), V{}); });
                    const MutexLock lock(gate->mutex);
                    if (gate->open) {
                        pool.overdue(ticket);
                    }
                }
            });
            const std::lock_guard lock(wait->mutex);
            if (wait->handler) {
                wait->timeout = std::move(timer);
            } else {
                cancelTimer(timer);
            }
        },
        asio::use_awaitable);
}

}  // namespace marnow
