#include "MarnowPlatform/daemon/KeychainRead.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "MarnowPlatform/daemon/Daemon.hpp"

namespace marnow {

namespace {

// Waits for the read on its pool, as long as it takes; `done` gets the
// lookup.
asio::awaitable<void> awaitLookup(asio::awaitable<KeychainLookup> reading,
                                  std::function<void(KeychainLookup)> done) {
    KeychainLookup lookup = co_await std::move(reading);
    done(std::move(lookup));
}

// When a read runs out of time: `readLimit` after it began on its pool
// thread, or `queueLimit` after it was asked for while it has not begun.
struct KeychainDeadline {
    // Weak: the look at the deadline waits in the clock's own timers, and a
    // strong hold from there would keep the clock alive for ever.
    std::weak_ptr<DaemonClock> clock;
    // The clock's uptime when the read began; -1 while it has not.
    std::shared_ptr<std::atomic<std::int64_t>> began;
    std::int64_t asked = 0;
    DaemonClock::Duration readLimit{};
    DaemonClock::Duration queueLimit{};

    // How long until the read is out of time, as the clock stands now
    // (nothing left: zero); while it has not begun, at most readLimit, the
    // soonest it could run out once it begins.
    DaemonClock::Duration remaining() const {
        const auto live = clock.lock();
        if (!live) {
            return DaemonClock::Duration::zero();
        }
        const auto now = static_cast<std::int64_t>(live->uptimeNanos());
        const std::int64_t start = began->load();
        const std::int64_t end = start >= 0 ? start + readLimit.count() : asked + queueLimit.count();
        if (now >= end) {
            return DaemonClock::Duration::zero();
        }
        const DaemonClock::Duration left(end - now);
        return start >= 0 ? left : std::min(left, readLimit);
    }
};

}  // namespace

// Not a coroutine of its own: the operation is made here and awaited by the
// caller.
//
// Everything below but the read itself runs on the executor. The read runs
// through the pools (WorkPools::run), whose gate keeps a pool thread that
// returns after the daemon from posting anything; the pool thread touches
// nothing else of the daemon's: it notes when the read began in a shared
// atomic, which the time-out's timer reads. The race is held by the coroutine
// that waits for the pool: the pools hand that wait to the io_context when
// they go, and the race goes with it. That coroutine waits for the read
// whatever became of the operation, so the read counts as the daemon's
// pending work until it returns, and `finished` runs then.
asio::awaitable<KeychainRead> readKeychain(Daemon& d, JobEnvironment env, std::function<void()> finished) {
    const double timeout = d.config().keychainTimeout;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, KeychainRead)>(
        [&d, timeout, env = std::move(env), finished = std::move(finished)](auto handler) mutable {
            using Handler = decltype(handler);
            struct Race {
                std::optional<Handler> handler;
                DaemonTimerHandle timeout;
                // Arms the next look at the deadline, `delay` from now.
                std::shared_ptr<std::function<void(DaemonClock::Duration)>> arm;
            };
            auto race = std::make_shared<Race>();
            const std::weak_ptr<Race> weakRace = race;
            auto executor = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            race->handler.emplace(std::move(handler));
            // On the executor: the first delivery completes the operation.
            auto deliver = [weakRace, executor](std::error_code error, KeychainRead read) {
                const auto live = weakRace.lock();
                if (!live || !live->handler) {
                    return;
                }
                Handler taken = std::move(*live->handler);
                live->handler.reset();
                cancelTimer(live->timeout);
                asio::post(executor, [h = std::move(taken), error, read = std::move(read)]() mutable {
                    std::move(h)(error, std::move(read));
                });
            };
            if (slot.is_connected()) {
                slot.assign(
                    [deliver](asio::cancellation_type) { deliver(asio::error::operation_aborted, {}); });
            }

            auto clock = d.sharedClock();
            auto& io = d.io();
            const KeychainDeadline deadline{clock, std::make_shared<std::atomic<std::int64_t>>(-1),
                                            static_cast<std::int64_t>(clock->uptimeNanos()),
                                            DaemonClock::roundedUpMilliseconds(timeout),
                                            DaemonClock::roundedUpMilliseconds(std::max(6 * timeout, 30.0))};
            race->arm = std::make_shared<std::function<void(DaemonClock::Duration)>>();
            *race->arm = [weakRace, deliver, deadline, &io,
                          weakArm = std::weak_ptr(race->arm)](DaemonClock::Duration delay) {
                const auto live = weakRace.lock();
                if (!live || !live->handler) {
                    return;
                }
                const auto liveClock = deadline.clock.lock();
                if (!liveClock) {
                    return;
                }
                live->timeout = liveClock->after(io, delay, [deliver, deadline, weakArm] {
                    const DaemonClock::Duration left = deadline.remaining();
                    if (left <= DaemonClock::Duration::zero()) {
                        deliver({}, KeychainRead{true, {}});
                    } else if (const auto again = weakArm.lock()) {
                        (*again)(left);
                    }
                });
            };
            (*race->arm)(deadline.remaining());

            auto reading = d.pools().run<KeychainLookup>(
                d.pools().keychain(),
                [began = deadline.began, clock, env, resolve = d.deps().resolveKeychain] {
                    began->store(static_cast<std::int64_t>(clock->uptimeNanos()));
                    return resolve(env);
                });
            // The outcome goes before the read counts as finished, so a
            // waiter on the daemon's pending work sees both.
            auto waiting = awaitLookup(std::move(reading), [race, deliver, finished](KeychainLookup lookup) {
                deliver({}, KeychainRead{false, std::move(lookup)});
                finished();
            });
            asio::co_spawn(io, std::move(waiting), asio::detached);
        },
        asio::use_awaitable);
}

}  // namespace marnow
