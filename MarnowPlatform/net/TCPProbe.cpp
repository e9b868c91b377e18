#include "MarnowPlatform/net/TCPProbe.hpp"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/net/SocketConnect.hpp"

namespace marnow {
namespace {

// The one-shot answer: whoever comes first decides.
struct AnswerSlot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<bool> answer;

    void offer(bool value) {
        {
            std::lock_guard lock(mutex);
            if (answer) {
                return;
            }
            answer = value;
        }
        ready.notify_all();
    }
};

}  // namespace

bool TCPProbe::boundedReachable(double timeout, std::function<bool(double)> body) {
    auto slot = std::make_shared<AnswerSlot>();
    const auto deadline = std::chrono::steady_clock::now() + net::seconds(timeout) + net::seconds(boundGrace);
    try {
        std::thread([slot, timeout, body = std::move(body)] {
            ::pthread_setname_np(::pthread_self(), "marnow.probe");
            bool value = false;
            try {
                value = body(timeout);
            } catch (...) {
                value = false;
            }
            slot->offer(value);
        }).detach();
    } catch (const std::system_error&) {
        return false;  // no thread to run the probe on
    }
    std::unique_lock lock(slot->mutex);
    if (!slot->ready.wait_until(lock, deadline, [&] { return slot->answer.has_value(); })) {
        slot->answer = false;
    }
    return *slot->answer;
}

bool TCPProbe::attempt(const std::string& host, std::uint16_t port, double timeout) {
    const auto perAddress = net::seconds(timeout);
    const UniqueFd connected(net::connectTCP(host, port, perAddress, net::Deadline::max()));
    return connected.get() >= 0;
}

bool TCPProbe::reachable(const std::string& host, std::uint16_t port, double timeout) {
    return boundedReachable(timeout, [host, port](double t) { return attempt(host, port, t); });
}

}  // namespace marnow
