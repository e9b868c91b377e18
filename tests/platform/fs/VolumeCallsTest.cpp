#include "MarnowPlatform/fs/VolumeCalls.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tests/platform/watch/TestExecutor.hpp"
#include "tests/support/FixtureClosing.hpp"

namespace marnow {
namespace {

using namespace std::chrono_literals;

// A mount table with a network mount at /mnt/nas and the home on its own.
const char* const kMounts =
    "21 1 0:20 / / rw - ext4 /dev/vda rw\n"
    "30 21 0:30 / /home rw - ext4 /dev/vdb rw\n"
    "44 21 0:44 / /mnt/nas rw - nfs4 nas:/export rw\n";

// Stands in the file system: a stat of a path under a dead prefix waits
// until the volume comes back; every stat is counted by path. A call let go
// by its pool may still return after the test ends: it holds the volume.
class StandInVolume : public std::enable_shared_from_this<StandInVolume> {
  public:
    VolumeStat stat() {
        return [self = shared_from_this()](const std::string& path, struct stat& out) {
            return self->statLocked(path, out);
        };
    }
    int statLocked(const std::string& path, struct stat& out) {
        std::unique_lock lock(mutex_);
        ++calls_[path];
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !dead(path); });
        out = {};
        out.st_mode = S_IFDIR | 0755;
        return path.ends_with("/missing") ? ENOENT : 0;
    }
    void kill(std::string prefix) {
        std::lock_guard lock(mutex_);
        dead_.push_back(std::move(prefix));
    }
    void revive() {
        std::lock_guard lock(mutex_);
        dead_.clear();
        changed_.notify_all();
    }
    int calls(const std::string& path) {
        std::lock_guard lock(mutex_);
        return calls_[path];
    }
    // Waits (in real time) until `count` stats have begun in all.
    bool waitForStarted(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return started_ >= count; });
    }

  private:
    bool dead(const std::string& path) const {
        for (const auto& prefix : dead_) {
            if (path.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> dead_;
    std::map<std::string, int> calls_;
    int started_ = 0;
};

// Waits (in real time, at most ten seconds) until `done` holds: for what
// the watchdog does on the io_context's thread.
template <class Predicate>
bool eventually(Predicate done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// What hops answered, in the order they did.
class Answers {
  public:
    std::function<void(HopResult<int>)> to(std::string name) {
        return [this, name](HopResult<int> result) {
            std::lock_guard lock(mutex_);
            got_[name] = result.value ? std::to_string(*result.value) : "silent " + result.silentPath;
            changed_.notify_all();
        };
    }
    // The answer of `name`, waiting for it (in real time) at most `limit`.
    std::string of(const std::string& name, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return got_.contains(name); });
        return got_.contains(name) ? got_[name] : "none";
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> got_;
};

class VolumeCallsTest : public ::testing::Test {
  protected:
    std::shared_ptr<VolumeCalls> make(std::size_t width) {
        VolumeCalls::Options options;
        options.width = width;
        options.timeout = 5;
        options.stat = volume_->stat();
        options.mounts = MountTable::fromText(kMounts);
        options.pending = pending_;
        calls_ = VolumeCalls::make(executor_.io(), clock_, options);
        // A call let go by the pool may return after the test: closed on
        // the executor's thread, it posts nothing into the io_context.
        closing_.onThreadOf(executor_.io(), "the volume calls", [calls = calls_] { calls->close(); });
        return calls_;
    }
    // A hop that stats `path` through its scope: 1 found, 0 missing, -1
    // refused without a call.
    void statHop(const std::string& name, const std::string& path) {
        calls_->hop<int>(
            [stat = volume_->stat(), path](VolumeCalls::Scope& scope) {
                if (!scope.enter(path)) {
                    return -1;
                }
                struct stat st {};
                return stat(path, st) == 0 ? 1 : 0;
            },
            answers_.to(name));
    }
    // Moves virtual time on once the watchdog is armed for `deadline`.
    void advanceTo(std::chrono::nanoseconds deadline) {
        ASSERT_TRUE(clock_->waitForDeadline(deadline)) << "no watchdog armed for " << deadline.count();
        clock_->advance(deadline - clock_->now());
    }
    void TearDown() override { volume_->revive(); }

    std::shared_ptr<ManualDaemonClock> clock_ = std::make_shared<ManualDaemonClock>();
    test::TestExecutor executor_{clock_};
    std::shared_ptr<StandInVolume> volume_ = std::make_shared<StandInVolume>();
    Answers answers_;
    std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<VolumeCalls> calls_;
    test::FixtureClosing closing_;  // last: goes first
};

TEST_F(VolumeCallsTest, TheTimeOutRunsFromWhenTheCallBeginsNotFromWhenItWasQueued) {
    make(1);
    volume_->kill("/mnt/nas/");
    statHop("dead", "/mnt/nas/a");
    ASSERT_TRUE(volume_->waitForStarted(1));
    // Queued behind the hung call on the pool's only counted thread.
    statHop("home", "/home/alice/flag");
    advanceTo(5s);
    EXPECT_EQ(answers_.of("dead"), "silent /mnt/nas/a");
    // Let go, the hung call frees its place: the queued call runs, and
    // answers although it waited as long as the time-out.
    EXPECT_EQ(answers_.of("home"), "1");
    EXPECT_EQ(volume_->calls("/home/alice/flag"), 1);
    EXPECT_FALSE(calls_->silent("/home/alice/flag"));
    EXPECT_TRUE(calls_->silent("/mnt/nas/a"));
}

TEST_F(VolumeCallsTest, APathWhoseCallIsOutGetsNoSecondCallWhateverAsks) {
    make(4);
    volume_->kill("/mnt/nas/");
    for (int i = 0; i < 50; ++i) {
        statHop("early" + std::to_string(i), "/mnt/nas/inbox");
    }
    ASSERT_TRUE(volume_->waitForStarted(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(volume_->calls("/mnt/nas/inbox"), 1) << "a second call on a path whose call is out";
    advanceTo(5s);
    // Whichever hop's thread came first made the call (four threads race
    // for them); the others were refused once that call went silent.
    std::map<std::string, int> told;
    for (int i = 0; i < 50; ++i) {
        ++told[answers_.of("early" + std::to_string(i))];
    }
    EXPECT_EQ(told, (std::map<std::string, int>{{"-1", 49}, {"silent /mnt/nas/inbox", 1}}));
    // Those waiting were told "does not answer" without a call. Later askers
    // are too, at once, whatever the path's spelling.
    statHop("late", "/mnt/nas//inbox/");
    EXPECT_EQ(answers_.of("late"), "-1");
    EXPECT_EQ(volume_->calls("/mnt/nas/inbox"), 1);
    // One hung call (and the mount's probe, which hangs as well) hold their
    // threads; the four counted ones are free again.
    EXPECT_LE(calls_->pool().threads(), 4u + 2u);
}

// A thread that waits for the call out on its path counts as waiting only
// while that call is out: once it returns, the thread is on its way again
// though it may not have run yet, and a test that waits until the work is
// done must wait for it (the daemon harness counts waiting threads with the
// calls that do not return).
TEST_F(VolumeCallsTest, AThreadWaitsOnlyWhileTheCallOnItsPathIsOut) {
    make(4);
    for (int round = 0; round < 20; ++round) {
        const std::string name = "second" + std::to_string(round);
        const std::string path = "/home/alice/flag" + std::to_string(round);
        VolumeCalls::Scope first(calls_);
        ASSERT_TRUE(first.enter(path));
        statHop(name, path);
        ASSERT_TRUE(eventually([&] { return calls_->waiting() == 1; })) << round;
        first.leave();
        EXPECT_EQ(calls_->waiting(), 0u) << round;
        EXPECT_EQ(answers_.of(name), "1") << round;
    }
    EXPECT_EQ(calls_->callsOut(), 0u);
}

TEST_F(VolumeCallsTest, AMountWhosePointDoesNotAnswerIsSilentForEveryPathOnIt) {
    make(4);
    volume_->kill("/mnt/nas");
    statHop("first", "/mnt/nas/a");
    ASSERT_TRUE(volume_->waitForStarted(1));
    advanceTo(5s);
    EXPECT_EQ(answers_.of("first"), "silent /mnt/nas/a");
    // The mount point is probed once; it hangs too.
    ASSERT_TRUE(volume_->waitForStarted(2));
    EXPECT_EQ(volume_->calls("/mnt/nas"), 1);
    EXPECT_TRUE(calls_->silentMounts().empty()) << "silent before its probe's time-out";
    advanceTo(10s);
    ASSERT_TRUE(eventually([&] { return !calls_->silentMounts().empty(); }));
    EXPECT_EQ(calls_->silentMounts(), std::vector<std::string>{"/mnt/nas"});
    // Any path on the mount now answers at once, without a call.
    for (int i = 0; i < 20; ++i) {
        const std::string path = "/mnt/nas/other" + std::to_string(i);
        EXPECT_TRUE(calls_->silent(path));
        statHop("other" + std::to_string(i), path);
        EXPECT_EQ(answers_.of("other" + std::to_string(i)), "-1");
        EXPECT_EQ(volume_->calls(path), 0);
    }
    EXPECT_EQ(calls_->hungCalls(), 2u);  // the first call and the probe
    EXPECT_LE(calls_->pool().threads(), 4u + 2u);
    // The home answers all along.
    statHop("home", "/home/alice/x");
    EXPECT_EQ(answers_.of("home"), "1");

    // The server comes back: the hung calls return, and the mount answers.
    volume_->revive();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((calls_->hungCalls() != 0 || !calls_->silentMounts().empty()) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(calls_->hungCalls(), 0u);
    EXPECT_TRUE(calls_->silentMounts().empty());
    statHop("again", "/mnt/nas/a");
    EXPECT_EQ(answers_.of("again"), "1");
    EXPECT_EQ(volume_->calls("/mnt/nas/a"), 2);
}

TEST_F(VolumeCallsTest, APathThatHangsOnALiveMountIsSilentAloneAfterItsMountsProbeAnswered) {
    make(4);
    // A link in the home that leads into a dead volume: the home answers.
    volume_->kill("/home/alice/nas/");
    statHop("linked", "/home/alice/nas/report");
    ASSERT_TRUE(volume_->waitForStarted(1));
    advanceTo(5s);
    EXPECT_EQ(answers_.of("linked"), "silent /home/alice/nas/report");
    ASSERT_TRUE(volume_->waitForStarted(2));
    EXPECT_EQ(volume_->calls("/home"), 1);  // the probe, answered
    EXPECT_TRUE(eventually([&] { return calls_->callsOut() == 1; }));
    EXPECT_TRUE(calls_->silentMounts().empty());
    statHop("home", "/home/alice/flag");
    EXPECT_EQ(answers_.of("home"), "1");
    EXPECT_EQ(calls_->silentPaths(), std::vector<std::string>{"/home/alice/nas/report"});
}

// A user refused on a silent path learns when it answers again: when the
// hung call that made it silent returns, whoever made that call; a path that
// is not silent answers at once.
TEST_F(VolumeCallsTest, WhenAnsweringIsToldOnceTheHungCallOfThePathOrItsMountReturns) {
    make(4);
    std::atomic<int> told{0};
    calls_->whenAnswering("/home/alice/flag", [&] { ++told; });
    EXPECT_TRUE(eventually([&] { return told == 1; })) << "not silent: at once";

    volume_->kill("/mnt/nas");
    statHop("first", "/mnt/nas/a");
    ASSERT_TRUE(volume_->waitForStarted(1));
    advanceTo(5s);
    ASSERT_TRUE(volume_->waitForStarted(2));  // the mount's probe
    advanceTo(10s);
    ASSERT_TRUE(eventually([&] { return !calls_->silentMounts().empty(); }));
    // Silent by the path's own hung call, and by its mount's.
    calls_->whenAnswering("/mnt/nas/a", [&] { ++told; });
    calls_->whenAnswering("/mnt/nas/b/", [&] { ++told; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(told, 1);
    volume_->revive();
    EXPECT_TRUE(eventually([&] { return told == 3; })) << told;
    EXPECT_EQ(volume_->calls("/mnt/nas/b"), 0) << "told without a call";
}

// The watchdog: one timer for the calls out, never re-armed once they have
// returned, and none at all once the last call's time-out has passed.
TEST_F(VolumeCallsTest, AWatchdogIsArmedOnlyWhileACallMayStillBeOut) {
    make(2);
    statHop("quick", "/home/alice/flag");
    EXPECT_EQ(answers_.of("quick"), "1");
    // The one timer armed for that call runs out without re-arming.
    ASSERT_TRUE(clock_->waitForDeadline(5s));
    EXPECT_EQ(clock_->pending(), 1u);
    clock_->advance(5s);
    EXPECT_TRUE(eventually([&] { return clock_->pending() == 0; }));
    // A call that is out holds one timer, for its deadline, until it returns.
    volume_->kill("/mnt/nas/");
    statHop("slow", "/mnt/nas/a");
    ASSERT_TRUE(volume_->waitForStarted(2));
    ASSERT_TRUE(clock_->waitForDeadline(10s));
    EXPECT_EQ(clock_->pending(), 1u);
    volume_->revive();
    EXPECT_EQ(answers_.of("slow"), "1");
    clock_->advance(5s);
    EXPECT_TRUE(eventually([&] { return clock_->pending() == 0; }));
    EXPECT_EQ(calls_->callsOut(), 0u);
}

// A work that found nothing worth telling ends its hop quietly: nothing comes
// back, and it is counted done. A hop already answered by its time-out
// cannot: what it found comes late, as always.
TEST_F(VolumeCallsTest, AHopEndedQuietlyAnswersNothing) {
    make(2);
    std::atomic<int> late{0};
    const auto quietHop = [&](const std::string& name, const std::string& path) {
        calls_->hop<int>(
            [stat = volume_->stat(), path](VolumeCalls::Scope& scope) {
                if (!scope.enter(path)) {
                    return -1;
                }
                struct stat st {};
                stat(path, st);
                return scope.answerQuietly() ? 2 : 3;
            },
            answers_.to(name), [&late](int value) { late = value; });
    };
    quietHop("quiet", "/home/alice/flag");
    EXPECT_TRUE(eventually([&] { return pending_->load() == 0; }));
    EXPECT_EQ(answers_.of("quiet", 100ms), "none");

    volume_->kill("/mnt/nas/");
    quietHop("hung", "/mnt/nas/a");
    ASSERT_TRUE(volume_->waitForStarted(2));
    advanceTo(5s);
    EXPECT_EQ(answers_.of("hung"), "silent /mnt/nas/a");
    volume_->revive();
    EXPECT_TRUE(eventually([&] { return late == 3; })) << late;
    EXPECT_TRUE(eventually([&] { return pending_->load() == 0; }));
}

TEST_F(VolumeCallsTest, AScopeOnAnotherThreadIsRefusedOnASilentPathAndAThreadWithoutOneIsNot) {
    make(2);
    volume_->kill("/mnt/nas/");
    statHop("dead", "/mnt/nas/prog");
    ASSERT_TRUE(volume_->waitForStarted(1));
    advanceTo(5s);
    ASSERT_EQ(answers_.of("dead"), "silent /mnt/nas/prog");
    std::async(std::launch::async, [&] {
        EXPECT_TRUE(VolumeCalls::enterPath("/mnt/nas/prog")) << "no scope: every call goes through";
        const VolumeCalls::Scope scope(calls_);
        EXPECT_FALSE(VolumeCalls::enterPath("/mnt/nas/prog"));
        EXPECT_TRUE(VolumeCalls::enterPath("/home/alice/log"));
        VolumeCalls::leavePath();
        {
            const PathCall call("/mnt/nas/prog");
            EXPECT_FALSE(call);
        }
    }).get();
}

TEST_F(VolumeCallsTest, AnAwaitedHopIsCancelledAndAClosedOnePostsNothing) {
    make(1);
    volume_->kill("/mnt/nas/");
    std::promise<std::string> outcome;
    asio::cancellation_signal cancel;
    asio::co_spawn(
        executor_.io(),
        [&]() -> asio::awaitable<void> {
            try {
                auto hop = calls_->run<int>([stat = volume_->stat()](VolumeCalls::Scope& scope) {
                    scope.enter("/mnt/nas/a");
                    struct stat st {};
                    return stat("/mnt/nas/a", st);
                });
                co_await std::move(hop);
                outcome.set_value("answered");
            } catch (const std::system_error& e) {
                outcome.set_value(e.code() == asio::error::operation_aborted ? "cancelled" : e.what());
            }
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    ASSERT_TRUE(volume_->waitForStarted(1));
    asio::post(executor_.io(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(outcome.get_future().get(), "cancelled");

    // A hop whose call returns after close() posts nothing: its answer never
    // comes, and the io_context may go.
    statHop("closed", "/mnt/nas/b");
    std::promise<void> closed;
    asio::post(executor_.io(), [&] {
        calls_->close();
        closed.set_value();
    });
    closed.get_future().get();
    volume_->revive();
    EXPECT_EQ(answers_.of("closed", 200ms), "none");
}

TEST(MountTableTest, FindsTheMountAPathLiesOnWithoutTouchingIt) {
    const auto table = MountTable::fromText(
        "21 1 0:20 / / rw - ext4 /dev/vda rw\n"
        "30 21 0:30 / /home rw - ext4 /dev/vdb rw\n"
        "44 21 0:44 / /mnt/my\\040nas rw - nfs4 nas:/export rw\n"
        "45 21 0:45 / /mnt/usb rw - vfat /dev/sdb1 rw\n"
        "46 45 0:46 / /mnt/usb rw - fuse.sshfs host: rw\n"
        "not a mount line\n");
    const struct {
        const char* path;
        std::int64_t id;
        const char* mount;
        const char* fsType;
        bool seesEveryChange;
    } cases[] = {
        {"/home/alice/x", 30, "/home", "ext4", true},
        {"/home", 30, "/home", "ext4", true},
        {"/homework/x", 21, "/", "ext4", true},
        {"/mnt/my nas/inbox", 44, "/mnt/my nas", "nfs4", false},
        // The later of two mounts on one point.
        {"/mnt/my nas/../usb/a", 46, "/mnt/usb", "fuse.sshfs", false},
        {"/mnt/./usb//b/", 46, "/mnt/usb", "fuse.sshfs", false},
        {"relative/path", 21, "/", "ext4", true},
        {"/", 21, "/", "ext4", true},
    };
    for (const auto& c : cases) {
        const MountPoint found = table->mountOf(c.path);
        EXPECT_EQ(found.id, c.id) << c.path;
        EXPECT_EQ(found.path, c.mount) << c.path;
        EXPECT_EQ(found.fsType, c.fsType) << c.path;
        EXPECT_EQ(MountTable::kernelSeesEveryChange(found.fsType), c.seesEveryChange) << c.path;
    }
    for (const char* type : {"cifs", "smb3", "9p", "ceph", "fuse", "virtiofs", "", "nfs"}) {
        EXPECT_FALSE(MountTable::kernelSeesEveryChange(type)) << type;
    }
    for (const char* type : {"tmpfs", "xfs", "btrfs", "overlay"}) {
        EXPECT_TRUE(MountTable::kernelSeesEveryChange(type)) << type;
    }
    EXPECT_EQ(MountTable::lexicallyNormal("/a/./b/../c//"), "/a/c");
    EXPECT_EQ(MountTable::lexicallyNormal("/.."), "/");
}

TEST(MountTableTest, ThisProcessesTableHasItsRoot) {
    MountTable table;
    EXPECT_EQ(table.mountOf("/proc/self").path, "/proc");
    EXPECT_NE(table.mountOf("/").id, 0);
}

}  // namespace
}  // namespace marnow
