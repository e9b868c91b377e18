// Two writers of one job file, each through its own store over the same
// folder: the second one runs while the first is in the middle of moving its
// file into place. Whatever the order, one of them gets the file and the
// other is told its edit was not written; no report of success is lost, and
// the ledger approves only bytes that are on disk.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/ledger/LedgerHash.hpp"
#include "tests/platform/store/StoreFixture.hpp"

namespace marnow {
namespace {

using test::makeJob;
using Clock = JobStore::Clock;

const std::string kLabel = "com.example.race";
const Clock::time_point kNow{std::chrono::seconds(1700000000)};

// What one writer's call came to.
struct Outcome {
    bool ok = false;
    std::optional<JobStoreError> error;
};

Outcome caught(const std::function<void()>& call) {
    try {
        call();
        return {true, std::nullopt};
    } catch (const JobStoreError& e) {
        return {false, e};
    }
}

// The second writer on its own thread, started from inside the first
// writer's move: the first goes on once the second has finished or waits for
// ledger.lock, and a second that waits goes on once the first is done.
class Race {
  public:
    enum class When { before, after };

    // The first writer's file layer: the hook runs once, around the first
    // rename or link that touches `path` (before or after the call).
    class FirstEnv final : public test::FaultInjectingFileEnv {
      public:
        void arm(std::string path, When when, std::function<void()> hook) {
            path_ = std::move(path);
            when_ = when;
            hook_ = std::move(hook);
        }
        int rename(const char* from, const char* to) override {
            return around(from, to, [&] { return FaultInjectingFileEnv::rename(from, to); });
        }
        int renameat2(const char* from, const char* to, unsigned flags) override {
            return around(from, to, [&] { return FaultInjectingFileEnv::renameat2(from, to, flags); });
        }
        int link(const char* from, const char* to) override {
            return around(from, to, [&] { return FaultInjectingFileEnv::link(from, to); });
        }

      private:
        template <typename Call>
        int around(const char* from, const char* to, Call call) {
            std::function<void()> hook;
            if (hook_ && (path_ == from || path_ == to)) {
                hook = std::exchange(hook_, nullptr);
            }
            if (hook && when_ == When::before) {
                hook();
            }
            const int result = call();
            const int error = errno;
            if (hook && when_ == When::after) {
                hook();
            }
            errno = error;
            return result;
        }

        std::string path_;
        When when_ = When::before;
        std::function<void()> hook_;
    };

    // The second writer's file layer: a wait for ledger.lock parks it until
    // the first writer is done.
    class SecondEnv final : public test::FaultInjectingFileEnv {
      public:
        explicit SecondEnv(Race& race) : race_(race) {}
        void sleepFor(std::chrono::microseconds) override {
            std::unique_lock lock(race_.mutex_);
            race_.secondWaits_ = true;
            race_.changed_.notify_all();
            race_.changed_.wait(lock, [&] { return race_.firstDone_; });
        }

      private:
        Race& race_;
    };

    Race() : second_(*this) {}

    // Runs `first` with the hook around its move of `path`, and `second`
    // from inside it.
    void run(const std::string& path, When when, const std::function<void(FileEnv&)>& first,
             const std::function<void(FileEnv&)>& second) {
        std::thread other;
        first_.arm(path, when, [&] {
            other = std::thread([&] {
                secondOutcome = caught([&] { second(second_); });
                const std::lock_guard lock(mutex_);
                secondDone_ = true;
                changed_.notify_all();
            });
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return secondWaits_ || secondDone_; });
        });
        firstOutcome = caught([&] { first(first_); });
        {
            const std::lock_guard lock(mutex_);
            firstDone_ = true;
            changed_.notify_all();
        }
        if (other.joinable()) {
            other.join();
        }
        ran = other.get_id() != std::thread::id() || secondDone_;
    }

    Outcome firstOutcome;
    Outcome secondOutcome;
    bool ran = false;

  private:
    FirstEnv first_;
    SecondEnv second_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool secondWaits_ = false;
    bool secondDone_ = false;
    bool firstDone_ = false;
};

class JobWritersRaceTest : public test::StoreTest {
  protected:
    JobStore storeOn(FileEnv& env) const {
        return JobStore(support_, kRetention, {}, {}, JobStoreSeams{&env, test::storeTestKey()});
    }
    HashLedger ledgerOnDisk() const {
        const auto loaded = LedgerFile(support_, test::storeTestKey()).read();
        return loaded.ifOk() != nullptr ? *loaded.ifOk() : HashLedger();
    }
    // The job file as it stands, or "" when there is none.
    std::string onDisk() const {
        const std::string path = support_ + "/jobs/" + kLabel + ".json";
        return test::exists(path) ? test::readFile(path) : "";
    }
};

TEST_F(JobWritersRaceTest, AWriterThatLandsInAnotherWritersMoveIsRefusedAndNothingIsLost) {
    const std::string original =
        JobDefinition::decode(
            R"({"label":"com.example.race","argv":["/bin/echo","original"],"enabled":true,"triggers":{"manual":true}})")
            .encoded();
    const JobDefinition approvedEdit = makeJob(kLabel, "approved edit");
    const JobDefinition plainEdit = makeJob(kLabel, "plain edit");
    const JobDefinition secondEdit = makeJob(kLabel, "second edit");
    const std::string changed =
        jobPath(kLabel) +
        " changed while you edited it (the daemon or another command wrote it); nothing "
        "was written";
    const std::string removed = kLabel + " was removed while you edited it; nothing was written";
    JobDefinition originalOff = JobDefinition::decode(original);
    originalOff.enabled = false;
    const std::string waitingChange = makeJob(kLabel, "waiting change").encoded();

    struct Case {
        const char* name;
        // The file on disk before both writers read it: the approved
        // original, or a change of it that waits (`waiting`).
        bool waiting = false;
        std::function<void(const JobStore&, const FileIdentity&)> first;
        std::function<void(const JobStore&, const FileIdentity&)> second;
        std::optional<JobStoreError> secondError;  // none: the second succeeds after the first
        std::string bytesAfter;                    // "" when the label has no file
        bool approvedAfter = false;
    };
    const std::vector<Case> cases = {
        {"an edit lands in an approved edit's move", false,
         [&](const JobStore& s, const FileIdentity& id) {
             s.replaceApproved(approvedEdit, id, LedgerHash::sha256Hex(approvedEdit.encoded()));
         },
         [&](const JobStore& s, const FileIdentity& id) { s.replace(plainEdit, id); },
         JobStoreError::conflict(changed), approvedEdit.encoded(), true},
        {"an approved edit lands in an edit's move", false,
         [&](const JobStore& s, const FileIdentity& id) { s.replace(plainEdit, id); },
         [&](const JobStore& s, const FileIdentity& id) {
             s.replaceApproved(approvedEdit, id, LedgerHash::sha256Hex(approvedEdit.encoded()));
         },
         JobStoreError::conflict(changed), plainEdit.encoded(), false},
        {"two edits", false, [&](const JobStore& s, const FileIdentity& id) { s.replace(plainEdit, id); },
         [&](const JobStore& s, const FileIdentity& id) { s.replace(secondEdit, id); },
         JobStoreError::conflict(changed), plainEdit.encoded(), false},
        {"an edit lands in a removal", false,
         [&](const JobStore& s, const FileIdentity&) { s.trash(kLabel, kNow); },
         [&](const JobStore& s, const FileIdentity& id) { s.replace(plainEdit, id); },
         JobStoreError::conflict(removed), "", false},
        // The removal comes after the edit and takes what is there: the
        // edit is in the trash, not lost.
        {"a removal lands in an edit's move", false,
         [&](const JobStore& s, const FileIdentity& id) { s.replace(plainEdit, id); },
         [&](const JobStore& s, const FileIdentity&) { s.trash(kLabel, kNow); }, std::nullopt, "", false},
        {"an edit lands in the daemon's switch", false,
         [&](const JobStore& s, const FileIdentity&) { s.rewriteEnabled(originalOff); },
         [&](const JobStore& s, const FileIdentity& id) { s.replace(plainEdit, id); },
         JobStoreError::conflict(changed), originalOff.encoded(), true},
        {"an edit lands in the switch that sets a waiting change aside", true,
         [&](const JobStore& s, const FileIdentity&) {
             s.setAside(originalOff, LedgerHash::sha256Hex(original), kNow);
         },
         [&](const JobStore& s, const FileIdentity& id) { s.replace(plainEdit, id); },
         JobStoreError::conflict(changed), originalOff.encoded(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::removeTree(support_);
        putJob(kLabel, c.waiting ? waitingChange : original);
        approve(kLabel, original);
        const FileIdentity identity = store().readWithIdentity(kLabel).identity;
        Race race;
        race.run(
            jobPath(kLabel), Race::When::before, [&](FileEnv& env) { c.first(storeOn(env), identity); },
            [&](FileEnv& env) { c.second(storeOn(env), identity); });
        ASSERT_TRUE(race.ran);
        EXPECT_TRUE(race.firstOutcome.ok) << race.firstOutcome.error->what();
        if (c.secondError) {
            EXPECT_FALSE(race.secondOutcome.ok) << "both writers reported success";
            if (!race.secondOutcome.ok) {
                EXPECT_EQ(*race.secondOutcome.error, *c.secondError);
            }
        } else {
            EXPECT_TRUE(race.secondOutcome.ok) << race.secondOutcome.error->what();
        }
        EXPECT_EQ(onDisk(), c.bytesAfter);
        const HashLedger ledger = ledgerOnDisk();
        if (c.bytesAfter.empty()) {
            EXPECT_FALSE(ledger.jobs.contains(kLabel));
        } else {
            EXPECT_EQ(ledger.approves(kLabel, c.bytesAfter), c.approvedAfter);
        }
        EXPECT_TRUE(hiddenNames(jobsDir()).empty());
    }
}

TEST_F(JobWritersRaceTest, AJobAddedAndApprovedWhileARemovalMovesKeepsItsApproval) {
    const std::string original = makeJob(kLabel, "original").encoded();
    putJob(kLabel, original);
    approve(kLabel, original);
    const JobDefinition added = makeJob(kLabel, "added again");
    Race race;
    std::string trashed;
    race.run(
        jobPath(kLabel), Race::When::after, [&](FileEnv& env) { trashed = storeOn(env).trash(kLabel, kNow); },
        [&](FileEnv& env) {
            const JobStore s = storeOn(env);
            s.writeNew(added);
            s.approveAsRead(kLabel, s.readWithIdentity(kLabel).identity);
        });
    ASSERT_TRUE(race.ran);
    ASSERT_TRUE(race.firstOutcome.ok) << race.firstOutcome.error->what();
    ASSERT_TRUE(race.secondOutcome.ok) << race.secondOutcome.error->what();
    EXPECT_EQ(test::readFile(trashed), original);
    EXPECT_EQ(onDisk(), added.encoded());
    // The job added and approved after the removal keeps its approval; the
    // removed bytes keep their proof for a restore.
    const HashLedger ledger = ledgerOnDisk();
    EXPECT_TRUE(ledger.approves(kLabel, added.encoded()));
    EXPECT_TRUE(ledger.trashedProof(trashed.substr(trashed.rfind('/') + 1), original));
}

}  // namespace
}  // namespace marnow
