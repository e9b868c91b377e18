#include "MarnowPlatform/daemon/ChildReaper.hpp"

#include "MarnowPlatform/daemon/Daemon.hpp"

#include <asio/post.hpp>

namespace marnow {

void ChildReaper::start() {
    std::weak_ptr<Daemon> weak = daemon_.weak_from_this();
    signals_ = std::make_unique<ChildSignalSource>(daemon_.io(), [weak] {
        if (auto self = weak.lock(); self && !self->stopped()) {
            self->children().reap();
        }
    });
    if (!signals_->start()) {
        daemon_.log().error("sigchld.unavailable", {{"error", "signalfd failed"}});
        signals_.reset();
    }
}

void ChildReaper::stop() {
    if (signals_) {
        signals_->stop();
    }
}

void ChildReaper::reap() {
    const auto children = children_;  // ascending pid order
    for (const auto& [pid, label] : children) {
        reap(pid);
    }
}

void ChildReaper::reap(std::int32_t pid) {
    const auto found = children_.find(pid);
    if (found == children_.end()) {
        return;
    }
    const auto& deps = daemon_.deps();
    // Looked at without reaping: while the ended child is a zombie its pid,
    // and the process group it leads, cannot go to anyone else, so the
    // group clean-up of its exit signals what the job left behind and
    // nothing more.
    const bool peeks = static_cast<bool>(deps.peekChild);
    const ChildWait wait = peeks ? deps.peekChild(pid) : deps.waitChild(pid);
    if (wait.state == ChildWait::State::running) {
        return;
    }
    const std::string label = found->second;
    children_.erase(found);
    if (wait.state != ChildWait::State::exited) {
        daemon_.send(label, SupervisorEvent::exited(pid, ExitKind::unknown()));
        return;
    }
    const ExitKind kind = ExitKind::fromWaitStatus(wait.status);
    if (!peeks) {
        daemon_.send(label, SupervisorEvent::exited(pid, kind));
        return;
    }
    daemon_.send(label, SupervisorEvent::exitedUnreaped(pid, kind));
    // Reaped once the exit has been handled: the event may wait behind
    // others being handled now, and its group signal must come first.
    asio::post(daemon_.io(), [pid, waitChild = deps.waitChild] {
        if (waitChild) {
            (void)waitChild(pid);
        }
    });
}

}  // namespace marnow
