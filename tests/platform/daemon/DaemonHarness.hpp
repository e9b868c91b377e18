// A daemon engine on virtual time with fake dependencies, for tests.
//
// The harness owns the io_context (run only on the test's thread, by
// settle()), a ManualDaemonClock, a temporary support folder with a signed
// ledger, and fakes for the launcher, child waits, the Keychain, the network
// and TCP probes. advance() moves virtual time; every timer due on the way
// fires in order and the work it causes runs before the next one.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "MarnowPlatform/log/LogSink.hpp"
#include "core/json/JSON.hpp"
#include "tests/platform/daemon/FakeWatchers.hpp"
#include "tests/support/FixtureClosing.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow::test {

inline constexpr double kBaseWall = 1'700'000'000.0;  // 2023-11-14 22:13:20 UTC

// Children of the fake launcher: running until the test ends them.
class FakeLauncher final : public ProcessLauncher {
  public:
    struct Signal {
        std::int32_t pgid;
        SupervisorSignal signal;
        friend bool operator==(const Signal&, const Signal&) = default;
    };

    FakeLauncher(std::function<Date()> now, std::atomic<int>& parked)
        : now_(std::move(now)), parked_(parked) {}

    LaunchedProcess launch(const LaunchRequest& request) override {
        std::unique_lock lock(mutex_);
        if (blocked_) {
            ++parked_;
            released_.wait(lock, [this] { return !blocked_; });
            --parked_;
        }
        if (failNext_) {
            auto error = *failNext_;
            failNext_.reset();
            throw error;
        }
        const std::int32_t pid = nextPid_++;
        requests_.push_back(request);
        children_[pid] = ChildWait{};
        if (endNextAtLaunch_) {
            children_[pid] = ChildWait{ChildWait::State::exited, (*endNextAtLaunch_ & 0xff) << 8};
            endNextAtLaunch_.reset();
        }
        return LaunchedProcess{pid, ProcessStartTime::fromSeconds(now_().secondsSince1970()),
                               request.stateRoot + "/state/spawn/" + request.label + ".json"};
    }
    bool signal(std::int32_t pgid, SupervisorSignal s) override {
        const std::lock_guard lock(mutex_);
        signals_.push_back(Signal{pgid, s});
        timeline_.push_back(std::string(s == SupervisorSignal::kill ? "kill " : "term ") +
                            std::to_string(pgid));
        return true;
    }
    // A wait that reaps: an ended child is reaped (once, in the timeline).
    ChildWait wait(std::int32_t pid) {
        const std::lock_guard lock(mutex_);
        const auto it = children_.find(pid);
        if (it == children_.end()) {
            return ChildWait{ChildWait::State::noChild, 0};
        }
        if (it->second.state == ChildWait::State::exited && reaped_.insert(pid).second) {
            timeline_.push_back("reap " + std::to_string(pid));
        }
        return it->second;
    }
    // A look that leaves an ended child unreaped.
    ChildWait peek(std::int32_t pid) {
        const std::lock_guard lock(mutex_);
        const auto it = children_.find(pid);
        if (it == children_.end() || reaped_.contains(pid)) {
            return ChildWait{ChildWait::State::noChild, 0};
        }
        return it->second;
    }
    // Group signals and reaps, in the order they happened ("kill 10000",
    // "reap 10000").
    std::vector<std::string> timeline() const {
        const std::lock_guard lock(mutex_);
        return timeline_;
    }
    // The child ends with an exit status, or by a signal.
    void exit(std::int32_t pid, int code) { end(pid, (code & 0xff) << 8); }
    void kill(std::int32_t pid, int signal) { end(pid, signal & 0x7f); }
    // Launches wait until released (a spawn that hangs).
    void block() {
        const std::lock_guard lock(mutex_);
        blocked_ = true;
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            blocked_ = false;
        }
        released_.notify_all();
        for (int i = 0; i < 10000 && parked_.load() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    // The next child has already ended, with this exit status, when its
    // launch returns (a job so short that it is gone before the daemon
    // records its pid).
    void endNextAtLaunch(int code) {
        const std::lock_guard lock(mutex_);
        endNextAtLaunch_ = code;
    }
    void failNext(LaunchError error) {
        const std::lock_guard lock(mutex_);
        failNext_ = std::move(error);
    }

    std::vector<LaunchRequest> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Signal> signals() const {
        const std::lock_guard lock(mutex_);
        return signals_;
    }
    std::size_t launches() const { return requests().size(); }
    std::int32_t lastPid() const {
        const std::lock_guard lock(mutex_);
        return nextPid_ - 1;
    }

  private:
    void end(std::int32_t pid, int status) {
        const std::lock_guard lock(mutex_);
        children_[pid] = ChildWait{ChildWait::State::exited, status};
    }
    std::function<Date()> now_;
    std::atomic<int>& parked_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool blocked_ = false;
    std::int32_t nextPid_ = 10000;
    std::map<std::int32_t, ChildWait> children_;
    std::set<std::int32_t> reaped_;
    std::vector<std::string> timeline_;
    std::vector<LaunchRequest> requests_;
    std::vector<Signal> signals_;
    std::optional<LaunchError> failNext_;
    std::optional<int> endNextAtLaunch_;
};

class DaemonHarness {
  public:
    DaemonHarness()
        : clock_(std::make_shared<ManualDaemonClock>()),
          signer_(std::make_shared<HMACLedgerSigner>(std::string(32, 'k'))),
          sink_(std::make_shared<MemoryLogSink>()),
          scoped_(sink_),
          config_(dir_.path() + "/support", std::nullopt, std::nullopt, "/nonexistent/marnow-exec",
                  dir_.path()) {
        config_.watchdogSeconds = 0;
        config_.bootSessionID = "test-boot";
        ::mkdir(config_.supportDir.c_str(), 0700);
        ::mkdir((config_.supportDir + "/jobs").c_str(), 0700);
        // The launcher runs on the daemon's pool threads, which may still be
        // inside a launch when the harness is gone: its clock shares the
        // clock and the wall offset instead of pointing into the harness.
        launcher_ = std::make_shared<FakeLauncher>(
            [clock = clock_, offset = wallOffset_] { return wallNow(*clock, *offset); }, parked_);
        deps_.launcher = launcher_;
        deps_.waitChild = [launcher = launcher_](std::int32_t pid) { return launcher->wait(pid); };
        deps_.peekChild = [launcher = launcher_](std::int32_t pid) { return launcher->peek(pid); };
        // The stand-ins below run on the daemon's pool threads, which may
        // still be inside one when the harness goes: each counts itself in,
        // and the harness waits until none is (closing_).
        deps_.resolveKeychain = [this, inside = inside_](const JobEnvironment& env) {
            const Inside in(inside);
            return resolve(env);
        };
        deps_.now = [clock = clock_, offset = wallOffset_] { return wallNow(*clock, *offset); };
        deps_.startDate = [](ProcessStartTime s) { return Date(s.asSeconds()); };
        deps_.load = [] { return LoadReading{0.1, 4}; };
        deps_.onWatchdogStuck = [](double) {};
        deps_.runnerEnvironment = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path()}};
        deps_.ledgerSigner = signer_;
        deps_.networkReachable = [this, inside = inside_] {
            const Inside in(inside);
            return network_.load();
        };
        deps_.tcpReachable = [this, inside = inside_](const TCPEndpoint& e) {
            const Inside in(inside);
            const std::lock_guard lock(mutex_);
            return reachableHosts_.contains(e.description());
        };
        watchers_.install(deps_);
        closing_.waitUntil("the daemon's pool threads inside the harness's stand-ins",
                           [inside = inside_] { return inside->load() == 0; });
    }

    ~DaemonHarness() {
        if (daemon_ && !daemon_->stopped()) {
            stop();
        }
        releaseKeychain();
        launcher_->release();
        daemon_.reset();
        closing_.close();
    }

    Date now() const { return wallNow(*clock_, *wallOffset_); }
    static Date wallNow(const ManualDaemonClock& clock, const std::atomic<double>& offset) {
        return Date(kBaseWall + offset.load() + clock.nowSeconds());
    }
    const DaemonConfig& config() const { return config_; }
    DaemonConfig& config() { return config_; }
    DaemonDependencies& deps() { return deps_; }
    FakeLauncher& launcher() { return *launcher_; }
    Daemon& daemon() { return *daemon_; }
    MemoryLogSink& log() { return *sink_; }
    const std::string& supportDir() const { return config_.supportDir; }
    asio::io_context& io() { return io_; }
    ManualDaemonClock& clock() { return *clock_; }
    FakeWatchers& watchers() { return watchers_; }

    // A job file: `json` holds the members after label and argv.
    static std::string jobBytes(const std::string& label, const std::string& members,
                                const std::string& program = "/bin/true") {
        std::string text = R"({"label":")" + label + R"(","argv":[")" + program + R"("])";
        if (!members.empty()) {
            text += "," + members;
        }
        text += "}";
        return JobDefinition::decode(text).encoded();
    }
    std::string writeJob(const std::string& label, const std::string& members, bool approve = true) {
        const auto bytes = jobBytes(label, members);
        writeJobBytes(label, bytes, approve);
        return bytes;
    }
    void writeJobBytes(const std::string& label, const std::string& bytes, bool approve) {
        writeFile(config_.supportDir + "/jobs/" + label + ".json", bytes);
        if (approve) {
            this->approve(label, bytes);
        }
    }
    void approve(const std::string& label, const std::string& bytes) {
        LedgerFile(config_.supportDir, signer_).update([&](HashLedger& l) { l.record(label, bytes); });
    }
    void removeJobFile(const std::string& label) {
        ::unlink((config_.supportDir + "/jobs/" + label + ".json").c_str());
    }

    void create() { daemon_ = Daemon::create(io_, config_, deps_, clock_); }
    void start() {
        if (!daemon_) {
            create();
        }
        run(daemon_->start());
    }
    void stop() { run(daemon_->stop(false)); }
    // Drops the harness's reference to the daemon (its last one).
    void destroyDaemon() { daemon_.reset(); }

    template <class T>
    void run(asio::awaitable<T> task) {
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, auto...) {
            failure = e;
            done = true;
        });
        settle();
        for (int i = 0; i < 2000 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            settle();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        ASSERT_TRUE(done) << "the daemon's task did not finish";
    }

    IPCResponse ask(IPCRequest request) {
        std::optional<IPCResponse> response;
        asio::co_spawn(io_, daemon_->verbs().answer(std::move(request)),
                       [&](std::exception_ptr, IPCResponse r) { response = r; });
        settle();
        EXPECT_TRUE(response.has_value());
        return response.value_or(IPCResponse{});
    }
    JSONValue status(const std::string& label) {
        IPCRequest request;
        request.id = "t";
        request.verb = IPCVerb::status;
        request.label = label;
        const auto response = ask(request);
        EXPECT_TRUE(response.ok()) << (response.error ? response.error->message() : "");
        return response.result.value_or(JSONValue());
    }

    // Runs the io_context until nothing is left to do and every piece of work
    // handed to a pool has come back (blocked Keychain reads, parked calls
    // and calls waiting for another call on their path excepted).
    void settle() {
        for (int spins = 0; spins < 5000; ++spins) {
            io_.restart();
            const auto ran = io_.poll();
            // A call that waits for another call on its path to return (or
            // to be found silent) is as parked as that call.
            if (ran == 0 &&
                (!daemon_ || daemon_->pools().pending() <=
                                 parked_.load() + static_cast<int>(daemon_->pools().volumes().waiting()))) {
                return;
            }
            if (ran == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }

    // settle() until `done` holds, for work that arrives from other threads
    // (watcher streams); at most about two seconds of real time.
    template <class Predicate>
    bool settleUntil(Predicate done) {
        for (int i = 0; i < 2000; ++i) {
            settle();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    void advance(double seconds) {
        clock_->advance(
            std::chrono::duration_cast<DaemonClock::Duration>(std::chrono::duration<double>(seconds)),
            [this] { settle(); });
    }
    // Moves the wall clock alone (a clock step, or time the machine slept).
    void stepWall(double seconds) { wallOffset_->store(wallOffset_->load() + seconds); }

    // The runs.jsonl lines as JSON values.
    std::vector<JSONValue> runs() const {
        std::vector<JSONValue> out;
        const std::string path = config_.supportDir + "/runs.jsonl";
        if (!exists(path)) {
            return out;
        }
        std::string text = readFile(path);
        std::size_t begin = 0;
        while (begin < text.size()) {
            const auto end = text.find('\n', begin);
            auto parsed = json::parse(text.substr(begin, end - begin));
            if (parsed.ok()) {
                out.push_back(parsed.value());
            }
            if (end == std::string::npos) {
                break;
            }
            begin = end + 1;
        }
        return out;
    }

    // Keychain fake: values by account, or a read that blocks until released.
    void setSecret(const std::string& account, const std::string& value) {
        const std::lock_guard lock(mutex_);
        secrets_[account] = value;
    }
    void blockKeychain() {
        const std::lock_guard lock(mutex_);
        keychainBlocked_ = true;
    }
    void releaseKeychain() {
        {
            const std::lock_guard lock(mutex_);
            keychainBlocked_ = false;
        }
        released_.notify_all();
        // Wait until every blocked read has woken, so settle() waits for
        // what they post.
        for (int i = 0; i < 10000 && parked_.load() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    int blockedReads() const { return parked_.load(); }
    // For a fake dependency that runs on one of the daemon's pools: waits
    // until `blocked` no longer holds, counted as parked so that settle()
    // does not wait for it meanwhile.
    void parkWhile(const std::function<bool()>& blocked) {
        const Inside in(inside_);
        ++parked_;
        while (blocked()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        --parked_;
    }
    void setNetwork(bool up) { network_ = up; }
    void setReachable(const std::string& hostPort) {
        const std::lock_guard lock(mutex_);
        reachableHosts_.insert(hostPort);
    }

  private:
    KeychainLookup resolve(const JobEnvironment& env) {
        std::unique_lock lock(mutex_);
        if (keychainBlocked_) {
            ++parked_;
            released_.wait(lock, [this] { return !keychainBlocked_; });
            --parked_;
        }
        KeychainLookup lookup;
        for (const auto& [name, value] : env.values) {
            if (const auto* ref = value.ifKeychain()) {
                const auto found = secrets_.find(ref->account);
                if (found == secrets_.end()) {
                    lookup.failed.insert(name);
                } else {
                    lookup.values[name] = found->second;
                }
            }
        }
        return lookup;
    }

    TempDir dir_;
    asio::io_context io_;
    std::shared_ptr<ManualDaemonClock> clock_;
    std::shared_ptr<HMACLedgerSigner> signer_;
    std::shared_ptr<MemoryLogSink> sink_;
    ScopedLogSink scoped_;
    DaemonConfig config_;
    DaemonDependencies deps_;
    std::shared_ptr<FakeLauncher> launcher_;
    std::shared_ptr<Daemon> daemon_;
    std::shared_ptr<std::atomic<double>> wallOffset_ = std::make_shared<std::atomic<double>>(0);
    std::atomic<bool> network_{true};
    std::atomic<int> parked_{0};
    std::mutex mutex_;
    std::condition_variable released_;
    bool keychainBlocked_ = false;
    std::map<std::string, std::string> secrets_;
    std::set<std::string> reachableHosts_;
    FakeWatchers watchers_;
    // Pool threads inside the stand-ins now.
    struct Inside {
        explicit Inside(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { ++*count_; }
        ~Inside() { --*count_; }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

      private:
        std::shared_ptr<std::atomic<int>> count_;
    };
    std::shared_ptr<std::atomic<int>> inside_ = std::make_shared<std::atomic<int>>(0);
    FixtureClosing closing_;  // last: goes first
};

// The opens an inotify descriptor (non-blocking, watching IN_OPEN) saw
// since it was last read.
inline int opensSeen(int watch) {
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return opens;
}

}  // namespace marnow::test
