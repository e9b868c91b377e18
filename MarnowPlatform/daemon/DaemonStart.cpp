// The daemon's start-up and stop (Daemon.hpp).
#include "MarnowPlatform/daemon/Daemon.hpp"

namespace marnow {

// Brings the daemon up in a fixed order: folders and control server, settings, saved jobs,
// adoption of earlier children, then watchers and the first tick. It suspends twice, at the
// launchd guard and the network wait, and stop() may run during either. A second call, or one
// after stop(), does nothing.
asio::awaitable<void> Daemon::start() {
    if (ready_ || stopped_) {
        co_return;
    }
    startedAt_ = deps_.now();
    // Started before the folder and server work so that a hang there is noticed too. The beats
    // between later steps keep a slow but advancing start from looking stuck.
    watchdog_ = std::make_unique<Watchdog>(config_.watchdogSeconds, deps_.onWatchdogStuck);
    watchdog_->start();
    try {
        fs_->createDirectory(config_.supportDir);
        fs_->createDirectory(layout_.jobsFolder());
        jobs_.checkStateFolders();
        verbs_.openServer();
    } catch (...) {
        dropWatchdog();
        throw;
    }
    // Own children are reaped on every tick and whenever SIGCHLD arrives.
    children_.start();
    beatWatchdog();
    loadSettings();
    network_.begin();
    adoption_.installExitWatcher();
    ticker_.readPreviousHeartbeat();
    health_.notices().load();
    ledgerWork_.apply(2.0);
    jobs_.reload(true);
    beatWatchdog();
    adoption_.restoreAndAdopt();
    beatWatchdog();
    auto guarding = launchd_.guardAtStart();
    co_await std::move(guarding);
    // stop() may have run while this coroutine was suspended. Going on would start watchers and
    // timers that stop() has already shut down.
    if (stopped_) {
        dropWatchdog();
        co_return;
    }
    beatWatchdog();
    watchers_.deliverStartupObservations();
    watchers_.start();
    // Read off the executor: the start never waits for the lists.
    plists_->start();
    beatWatchdog();
    auto waiting = network_.wait();
    co_await std::move(waiting);
    if (stopped_) {
        dropWatchdog();
        co_return;
    }
    beatWatchdog();
    ticker_.fireAtStart();
    ticker_.catchUp();
    plists_->writeOwnedLabels();
    beatWatchdog();
    // Set after the start-up triggers and catch-up, and before the second reload and first tick.
    ready_ = true;
    health_.refreshFullDiskAccess(deps_.now());
    jobs_.reload(false);
    ticker_.pruneTrashProofs(true);
    ticker_.tick();
    log_.info("daemon.started",
              {{"jobs", std::to_string(jobs_.size())},
               {"invalid", std::to_string(jobs_.invalidFiles().size())},
               {"children", std::to_string(children_.children().size() + adoption_.adopted().size())},
               {"boot", bootID_}});
}

void Daemon::beatWatchdog() {
    if (watchdog_) {
        watchdog_->beat();
    }
}

void Daemon::dropWatchdog() {
    if (watchdog_) {
        watchdog_->stop();
        watchdog_.reset();
    }
}

// Shuts the parts down, saves each job and waits for the ledger work to flush. With
// terminateChildren, jobs that are running or stopping are sent a kill signal; otherwise their
// processes are left alone.
asio::awaitable<void> Daemon::stop(bool terminateChildren) {
    if (stopped_) {
        co_return;
    }
    // Set before anything else, so that a start() waiting at one of its suspension points gives up
    // when it resumes, and a second stop() returns at once.
    stopped_ = true;
    ready_ = false;
    ticker_.stop();
    if (watchdog_) {
        watchdog_->stop();
    }
    verbs_.closeServer();
    jobs_.stopRescan();
    network_.stop();
    children_.stop();
    launchd_.stop();
    watchers_.stop();
    launches_.stop();
    for (const auto& label : jobs_.labels()) {
        JobEntry* entry = jobs_.find(label);
        // The loop goes over labels and looks each one up afresh, so a label without an entry is
        // passed over.
        if (entry == nullptr) {
            continue;
        }
        cancelTimer(entry->throttleTimer);
        cancelTimer(entry->exitTimer);
        if (terminateChildren) {
            std::optional<std::int32_t> pid;
            if (const auto* running = entry->sup.phase.as<SupervisorPhase::Running>()) {
                pid = running->pid;
            } else if (const auto* stopping = entry->sup.phase.as<SupervisorPhase::Stopping>()) {
                pid = stopping->pid;
            }
            if (pid) {
                // One signal that fails, for instance because the process has just exited, must
                // not keep the remaining jobs from being saved.
                try {
                    deps_.launcher->signal(*pid, SupervisorSignal::kill);
                } catch (const std::exception&) {
                }
            }
        }
        saveState(label);
    }
    ledgerWork_.stop();
    adoption_.stop();
    auto flushing = ledgerWork_.flush();
    co_await std::move(flushing);
    log_.info("daemon.stopped", {{"terminateChildren", terminateChildren ? "true" : "false"}});
    co_return;
}

}  // namespace marnow
