// Internal to the daemon's sources: running blocking work on a pool and
// coming back to the executor.
#pragma once

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "MarnowPlatform/daemon/Daemon.hpp"

namespace marnow {

template <class Work, class Then>
void Daemon::offload(asio::thread_pool& pool, Work work, Then then) {
    std::weak_ptr<Daemon> weak = weak_from_this();
    offloaded_.fetch_add(1);
    asio::post(pool, [weak, &io = io_, work = std::move(work), then = std::move(then)]() mutable {
        auto result = work();
        asio::post(io, [weak, then = std::move(then), result = std::move(result)]() mutable {
            if (auto self = weak.lock()) {
                self->offloaded_.fetch_sub(1);
                then(std::move(result));
            }
        });
    });
}

template <class R, class Work>
asio::awaitable<R> Daemon::offloadAwait(asio::thread_pool& pool, Work work) {
    // Not a coroutine of its own: the operation is made here and awaited by
    // the caller, so no temporary of the work lives inside a co_await
    // expression (g++ 12 destroys such temporaries twice).
    offloaded_.fetch_add(1);
    auto* counter = &offloaded_;
    auto self = shared_from_this();
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [&pool, work = std::move(work), counter, self](auto handler) mutable {
            asio::post(pool, [work = std::move(work), handler = std::move(handler), counter, self]() mutable {
                R value = work();
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor,
                           [handler = std::move(handler), value = std::move(value), counter, self]() mutable {
                               counter->fetch_sub(1);
                               std::move(handler)(std::move(value));
                           });
            });
        },
        asio::use_awaitable);
}

}  // namespace marnow
