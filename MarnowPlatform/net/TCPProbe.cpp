#include "MarnowPlatform/net/TCPProbe.hpp"

#include <pthread.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>

#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/net/SocketConnect.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"

namespace marnow {
namespace {

// The one-shot answer: whoever comes first decides.
class AnswerSlot {
  public:
    void offer(bool value) EXCLUDES(mutex_) {
        {
            const MutexLock lock(mutex_);
            if (answer_) {
                return;
            }
            answer_ = value;
        }
        ready_.notifyAll();
    }

    // The answer offered by `deadline`; false when none came by then (and
    // later offers are ignored).
    bool await(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_) {
        const MutexLock lock(mutex_);
        while (!answer_) {
            if (ready_.waitUntil(mutex_, deadline) == std::cv_status::timeout && !answer_) {
                answer_ = false;
            }
        }
        return *answer_;
    }

  private:
    Mutex mutex_;
    CondVar ready_;
    std::optional<bool> answer_ GUARDED_BY(mutex_);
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
    return slot->await(deadline);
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
