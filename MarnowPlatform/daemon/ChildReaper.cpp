#include "MarnowPlatform/daemon/ChildReaper.hpp"

#include "MarnowPlatform/daemon/Daemon.hpp"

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
    const ChildWait wait = daemon_.deps().waitChild(pid);
    if (wait.state == ChildWait::State::running) {
        return;
    }
    const std::string label = found->second;
    children_.erase(found);
    daemon_.send(label, SupervisorEvent::exited(pid, wait.state == ChildWait::State::exited
                                                         ? ExitKind::fromWaitStatus(wait.status)
                                                         : ExitKind::unknown()));
}

}  // namespace marnow
