// WorkPools: where the daemon runs what may block, and the way back to its
// executor. Four pools: Keychain reads (at most config.keychainMaxConcurrent
// at once), launches (config.launchMaxConcurrent), probes (TCP, network,
// launchd, the privileged helper, waits for an orphan to go) and the reading
// of external property lists (one at a time). Their threads exist only while
// there is work (BlockingPool).
//
// offload() runs work on a pool and its continuation on the executor, unless
// the daemon is gone by then. run() is the same as an awaitable for the
// daemon's coroutines; it honours the awaiting coroutine's cancellation: a
// cancelled wait ends at once with operation_aborted, the work goes on alone,
// and its late result goes to `late` (when given) on the executor.
//
// pending() counts work handed to a pool whose result has not come back to
// the executor, so a test can wait until the daemon is idle.
//
// The pools' threads are detached and may outlive the daemon and its
// io_context. Destroying WorkPools (on the executor's thread, while the
// io_context still exists) closes the way back: work that finishes later
// posts nothing, and each coroutine still waiting for a result is handed to
// the io_context unresumed, to be dropped with the others it holds, so no
// late thread touches a destroyed io_context or frame.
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

#include "MarnowPlatform/util/BlockingPool.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {

class WorkPools {
  public:
    WorkPools(asio::io_context& io, std::size_t keychainWidth, std::size_t launchWidth);
    ~WorkPools();
    WorkPools(const WorkPools&) = delete;
    WorkPools& operator=(const WorkPools&) = delete;

    // The daemon; continuations run only while it lives.
    void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    BlockingPool& keychain() noexcept { return keychain_; }
    BlockingPool& launch() noexcept { return launch_; }
    BlockingPool& probe() noexcept { return probe_; }
    BlockingPool& plists() noexcept { return plists_; }

    int pending() const noexcept { return pending_->load(); }
    // Counts work the caller hands over itself (a read raced against a
    // time-out); each begin() needs one end() on the executor.
    void begin() noexcept { pending_->fetch_add(1); }
    void end() noexcept { pending_->fetch_sub(1); }

    template <class Work, class Then>
    void offload(BlockingPool& pool, Work work, Then then);

    template <class R, class Work>
    asio::awaitable<R> run(BlockingPool& pool, Work work, std::function<void(R)> late = {});

  private:
    // The way back to the executor, shared with the pools' threads.
    struct Gate {
        Mutex mutex;
        bool open GUARDED_BY(mutex) = true;
        std::uint64_t nextWait GUARDED_BY(mutex) = 0;
        // Lets go of a coroutine still waiting for a result, by wait number.
        std::map<std::uint64_t, std::function<void()>> waits GUARDED_BY(mutex);
    };

    asio::io_context& io_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::weak_ptr<void> owner_;
    std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);
    BlockingPool keychain_;
    BlockingPool launch_;
    BlockingPool probe_;
    BlockingPool plists_;
};

template <class Work, class Then>
void WorkPools::offload(BlockingPool& pool, Work work, Then then) {
    pending_->fetch_add(1);
    pool.post([owner = owner_, pending = pending_, gate = gate_, &io = io_, work = std::move(work),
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

template <class R, class Work>
asio::awaitable<R> WorkPools::run(BlockingPool& pool, Work work, std::function<void(R)> late) {
    // Not a coroutine of its own: the operation is made here and awaited by
    // the caller, so no temporary of the work lives inside a co_await
    // expression (g++ 12 destroys such temporaries twice).
    pending_->fetch_add(1);
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, R)>(
        [&pool, owner = owner_, pending = pending_, gate = gate_, work = std::move(work),
         late = std::move(late)](auto handler) mutable {
            using Handler = decltype(handler);
            struct Wait {
                std::mutex mutex;
                std::optional<Handler> handler;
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
                }
                return taken;
            };
            if (slot.is_connected()) {
                slot.assign([take, executor](asio::cancellation_type) mutable {
                    if (auto h = take()) {
                        asio::post(executor, [h = std::move(*h)]() mutable {
                            std::move(h)(asio::error::operation_aborted, R{});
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
                        std::move (*h)(std::error_code(), std::move(value));
                    } else if (late && owner.lock()) {
                        late(std::move(value));
                    }
                });
            });
        },
        asio::use_awaitable);
}

}  // namespace marnow
