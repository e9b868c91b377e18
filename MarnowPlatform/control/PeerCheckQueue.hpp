// PeerCheckQueue: where a socket server asks who the peer of a connection is
// when the answer reads the peer's program (PeerToken, PeerVerifier), and so
// may wait as long as the volume that program lies on. The server's own
// thread never waits on such a check; a check that hangs holds one thread
// per program, never one per connection, and never holds up the checks of
// other programs.
//
// Checks are grouped by the peer's program: the key the caller gives, the
// executable as the kernel names it (PeerToken::executableName, read without
// touching its volume). A group with work has one thread of its own that runs
// its checks one after another, in order, and ends when none is left; an
// idle queue holds no thread. submit():
//   - `stalled`, at once, the check dropped unrun: the group's running check
//     began more than `timeout` ago by the clock (its program does not
//     answer); so it stays until that check returns;
//   - `busy`, at once, the check dropped unrun: `maxWaiting` checks already
//     wait for their turn, over all groups, or no thread could be made;
//   - else `queued`: the check runs on its group's thread.
// Every check is the caller's closure: it decides itself, when its turn
// comes, whether anyone still wants its answer, and how the answer goes back
// (the queue knows nothing of sockets or event loops).
//
// Destroying the queue drops the checks still waiting and never waits for a
// running one; the groups' threads are detached and hold only the queue's
// shared state. Every member is safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "MarnowPlatform/control/ControlClock.hpp"

namespace marnow {

class PeerCheckQueue {
  public:
    enum class Admission { queued, stalled, busy };

    PeerCheckQueue(std::shared_ptr<ControlClock> clock, double timeout, std::size_t maxWaiting,
                   std::string threadName);
    ~PeerCheckQueue();
    PeerCheckQueue(const PeerCheckQueue&) = delete;
    PeerCheckQueue& operator=(const PeerCheckQueue&) = delete;

    Admission submit(const std::string& program, std::function<void()> check);

    double timeout() const noexcept { return timeout_; }
    // Groups with a thread now (busy or about to end).
    std::size_t threads() const;
    // Checks waiting for their turn.
    std::size_t waiting() const;

  private:
    struct State;
    static void serve(const std::shared_ptr<State>& state, const std::string& program);

    const double timeout_;
    std::shared_ptr<State> state_;
};

}  // namespace marnow
