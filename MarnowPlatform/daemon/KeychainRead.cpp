#include "MarnowPlatform/daemon/KeychainRead.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <optional>

#include "MarnowPlatform/daemon/Daemon.hpp"

namespace marnow {

// Not a coroutine of its own: the operation is made here and awaited by the
// caller.
asio::awaitable<KeychainRead> readKeychain(Daemon& d, JobEnvironment env, std::function<void()> finished) {
    const double timeout = d.config().keychainTimeout;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, KeychainRead)>(
        [&d, timeout, env = std::move(env), finished = std::move(finished)](auto handler) mutable {
            using Handler = decltype(handler);
            struct Race {
                std::mutex mutex;
                bool started = false;
                std::optional<Handler> handler;
                DaemonTimerHandle readTimeout;
                DaemonTimerHandle queueTimeout;
            };
            auto race = std::make_shared<Race>();
            auto executor = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            race->handler.emplace(std::move(handler));
            auto deliver = [race, executor](std::error_code error, KeychainRead read) {
                std::optional<Handler> taken;
                {
                    const std::lock_guard lock(race->mutex);
                    if (race->handler) {
                        taken.emplace(std::move(*race->handler));
                        race->handler.reset();
                    }
                    cancelTimer(race->readTimeout);
                    cancelTimer(race->queueTimeout);
                }
                if (taken) {
                    asio::post(executor, [h = std::move(*taken), error, read = std::move(read)]() mutable {
                        std::move(h)(error, std::move(read));
                    });
                }
            };
            if (slot.is_connected()) {
                slot.assign(
                    [deliver](asio::cancellation_type) { deliver(asio::error::operation_aborted, {}); });
            }
            std::weak_ptr<Daemon> weak = d.weak_from_this();
            auto clock = d.sharedClock();
            auto& io = d.io();
            d.pools().begin();  // the read itself, until it returns
            d.pools().keychain().post([race, deliver, clock, &io, weak, timeout, env, finished,
                                       resolve = d.deps().resolveKeychain]() {
                {
                    auto timer = clock->after(io, DaemonClock::roundedUpMilliseconds(timeout), [deliver] {
                        deliver({}, KeychainRead{true, {}});
                    });
                    const std::lock_guard lock(race->mutex);
                    race->started = true;
                    if (race->handler) {
                        race->readTimeout = std::move(timer);
                    } else {
                        cancelTimer(timer);
                    }
                }
                KeychainLookup lookup = resolve(env);
                // The outcome is posted before the read counts as finished,
                // so a waiter on the daemon's pending work sees both.
                deliver({}, KeychainRead{false, std::move(lookup)});
                asio::post(io, [weak, finished] {
                    if (auto self = weak.lock()) {
                        self->pools().end();
                        finished();
                    }
                });
            });
            auto queueTimer = clock->after(
                io, DaemonClock::roundedUpMilliseconds(std::max(6 * timeout, 30.0)), [race, deliver] {
                    bool started = false;
                    {
                        const std::lock_guard lock(race->mutex);
                        started = race->started;
                    }
                    if (!started) {
                        deliver({}, KeychainRead{true, {}});
                    }
                });
            const std::lock_guard lock(race->mutex);
            if (race->handler) {
                race->queueTimeout = std::move(queueTimer);
            } else {
                cancelTimer(queueTimer);
            }
        },
        asio::use_awaitable);
}

}  // namespace marnow
