/*
 * Checks how a ledger file is read, changed and replaced on disk, including damage, rollback,
 * missing keys, failing system calls and competing processes. Most tests put a text in a temporary
 * folder, then go through LedgerFile with a file environment that can fail a chosen operation or
 * set the clock. An update reads the ledger, applies a change and, if there is something to write,
 * stores it sealed with the next generation. The process also remembers the highest generation it
 * has seen for each path, so the order of reads within a test matters, and some cases run in a
 * child process.
 */
#include "MarnowPlatform/ledger/LedgerFile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "MarnowPlatform/ledger/LedgerSigners.hpp"
#include "MarnowPlatform/ledger/UnavailableLedgerSigner.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/platform/fs/FaultInjectingFileEnv.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using test::FaultInjectingFileEnv;
using test::FileOp;

// Two different keys, so that a text sealed with one fails to verify with the other, and a signer
// that has no key at all.
const auto kKey = std::make_shared<const HMACLedgerSigner>(std::string(32, '\x11'));
const auto kOtherKey = std::make_shared<const HMACLedgerSigner>(std::string(32, '\x22'));
const auto kNoKey = std::make_shared<const UnavailableLedgerSigner>();
const system_clock::time_point kNow{seconds(1700000000)};

// A sealed ledger text of the given generation, as another process of the
// same key would have written it.
std::string sealedText(std::int64_t generation, const LedgerSigner& signer = *kKey,
                       const std::string& label = "com.example.a") {
    HashLedger ledger;
    ledger.record(label, "job bytes");
    // encoded() writes the generation as it stands; only LedgerFile moves it on. sealedText(100)
    // therefore reads back as generation 100.
    ledger.generation = generation;
    return *ledger.encoded(signer);
}

// The same content with its seal removed and the checksum fixed: a ledger
// from before sealing.
std::string unsealedText() {
    // The checksum covers the canonical text without its own field, so both fields are erased
    // before hashing and sha256 is put back last. The final line feed is not part of what is
    // hashed.
    JSONValue value = json::parse(sealedText(5)).value();
    value.asObject().erase("seal");
    value.asObject().erase("sha256");
    value.asObject().emplace("sha256", LedgerHash::sha256Hex(json::canonical(value)));
    return json::canonical(value) + "\n";
}

// An ok result only means that the text could be decoded: a ledger whose seal fails also comes
// back here, so callers check sealState themselves. ASSERT macros need a void function, hence the
// empty ledger after a failed expectation.
HashLedger readOk(const LedgerFile& file) {
    const auto result = file.read();
    EXPECT_TRUE(result.isOk()) << result.stateText();
    return result.isOk() ? *result.ifOk() : HashLedger();
}

// Takes the number straight from the JSON text instead of calling read(), so that looking at it
// neither runs the rollback check nor raises the highest generation remembered.
std::int64_t fileGeneration(const LedgerFile& file) {
    return json::parse(test::readFile(file.path())).value().find("gen")->asInt();
}

// Only a LedgerError is caught; another exception type ends the test. The error returned after an
// unexpected success is a placeholder, as the test has already failed by then.
LedgerError updateError(const LedgerFile& file, const LedgerFile::Change& change) {
    try {
        file.update(change);
    } catch (const LedgerError& e) {
        return e;
    }
    ADD_FAILURE() << "update succeeded";
    return LedgerError::io("");
}

// Recording the same label and bytes a second time leaves the ledger equal, which the tests use to
// tell a real change from an empty one.
void addJob(HashLedger& ledger) {
    ledger.record("com.example.new", "new bytes");
}
void noChange(HashLedger&) {}

class LedgerFileTest : public ::testing::Test {
  protected:
    // Each call makes a new LedgerFile, so whatever carries over from one call to the next, such
    // as the highest generation, is kept by the process and not by the object.
    LedgerFile file(std::shared_ptr<const LedgerSigner> signer = kKey) {
        return LedgerFile(dir_.path(), signer, env_);
    }
    // Not the SetUp() hook of GoogleTest: it runs only where a test calls it. It writes past the
    // lock and the generation record, as a program outside this process would.
    void setUp(std::string_view text) { test::writeFile(dir_.file("ledger.json"), text); }

    test::TempDir dir_;
    FaultInjectingFileEnv env_;
};

TEST_F(LedgerFileTest, AMissingLedgerIsCreatedByTheFirstUpdateWithAGenerationFromTheClock) {
    env_.setWallNow(kNow);
    const LedgerFile ledgerFile = file();
    EXPECT_EQ(ledgerFile.path(), dir_.file("ledger.json"));
    EXPECT_EQ(ledgerFile.lockPath(), dir_.file("ledger.lock"));
    EXPECT_TRUE(ledgerFile.read().isMissing());

    // Even a change that changes nothing creates the file.
    const HashLedger returned = ledgerFile.update(noChange);
    EXPECT_EQ(returned.generation, 1700000000);  // the starting value; the file has the next
    EXPECT_EQ(fileGeneration(ledgerFile), 1700000001);
    EXPECT_EQ(readOk(ledgerFile).sealState, SealState::sealed);
    struct stat info {};
    ASSERT_EQ(::stat(ledgerFile.path().c_str(), &info), 0);
    // The mask drops the file type and keeps all permission bits, so access for group or others
    // would fail the test.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Each later write is one more; a change that alters nothing writes nothing.
    ledgerFile.update(addJob);
    EXPECT_EQ(fileGeneration(ledgerFile), 1700000002);
    const std::string before = test::readFile(ledgerFile.path());
    // The job is already there with the same bytes, so the file keeps its bytes and its generation
    // 1700000002.
    ledgerFile.update(addJob);
    EXPECT_EQ(test::readFile(ledgerFile.path()), before);
    EXPECT_TRUE(readOk(ledgerFile).approves("com.example.new", "new bytes"));
}

TEST_F(LedgerFileTest, TheFirstGenerationIsLimitedToItsRange) {
    struct Case {
        std::int64_t unixSeconds;
        std::int64_t first;
    };
    // Times before 1970 give 0 and late ones stop at 2147483645, two below the largest 32-bit
    // signed value. The first write adds one, so it still fits.
    for (const Case c :
         {Case{-5, 0}, Case{0, 0}, Case{2147483645, 2147483645}, Case{3000000000, 2147483645}}) {
        EXPECT_EQ(LedgerFile::firstGeneration(system_clock::time_point(seconds(c.unixSeconds))), c.first);
    }
    // Parts of a second are dropped: 1.999 s gives 1, not 2.
    EXPECT_EQ(LedgerFile::firstGeneration(system_clock::time_point(std::chrono::milliseconds(1999))), 1);

    // The clock value is cut to 2147483645 and the first write stores 2147483646. The next update
    // would need a number beyond the range, so it must fail instead of wrapping round.
    env_.setWallNow(system_clock::time_point(seconds(4000000000)));
    file().update(noChange);
    EXPECT_EQ(fileGeneration(file()), 2147483646);  // the last one that can be written
    EXPECT_EQ(
        updateError(file(), addJob),
        LedgerError::io("the ledger generation counter is exhausted; delete ledger.json, then run 'marnowctl "
                        "ledger rebuild'; nothing was written"));
}

TEST_F(LedgerFileTest, WhatIsNotASmallRegularFileIsCorrupt) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"symbolic link",
         [&](const std::string& path) {
             // The target is a valid sealed ledger, so only the link itself can be the reason for
             // the refusal.
             test::writeFile(dir_.file("elsewhere.json"), sealedText(3));
             ASSERT_EQ(::symlink(dir_.file("elsewhere.json").c_str(), path.c_str()), 0);
         },
         "not a regular file"},
        {"folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
         "not a regular file"},
        {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "not a regular file"},
        {"16 MiB and one byte",
         [](const std::string& path) { test::writeFile(path, std::string(16 * 1024 * 1024 + 1, ' ')); },
         "larger than 16 MiB"},
        {"exactly 16 MiB is read (and is no JSON)",
         [](const std::string& path) { test::writeFile(path, std::string(16 * 1024 * 1024, ' ')); },
         "not a JSON object"},
        {"damaged", [](const std::string& path) { test::writeFile(path, "{\"schema\":1}\n"); },
         "no checksum"},
    };
    for (const auto& c : cases) {
        // A new folder for each case gives a new path, so neither the generation remembered nor a
        // file moved aside in one case reaches the next.
        test::TempDir dir;
        const LedgerFile ledgerFile(dir.path(), kKey);
        c.arrange(ledgerFile.path());
        EXPECT_EQ(ledgerFile.read(), HashLedger::LoadResult::corrupt(c.message)) << c.name;
        try {
            ledgerFile.update(addJob);
            ADD_FAILURE() << c.name << ": update succeeded";
        } catch (const LedgerError& e) {
            // update() reports the same message as read(), and does not take a damaged ledger for
            // a missing one, which it would overwrite.
            EXPECT_EQ(e, LedgerError::corrupt(c.message)) << c.name;
        }

        // replace() moves the damaged entry aside and writes a fresh ledger.
        HashLedger fresh;
        fresh.record("com.example.rebuilt", "rebuilt");
        ledgerFile.replace(fresh, kNow);
        // The suffix is the time given to replace() in whole seconds, so passing kNow makes the
        // name predictable.
        const std::string aside = ledgerFile.path() + ".corrupt-1700000000";
        EXPECT_TRUE(test::exists(aside)) << c.name;
        const HashLedger read = readOk(ledgerFile);
        EXPECT_EQ(read, fresh) << c.name;
        // The equality above cannot cover this number, as the test gave fresh no generation. With
        // nothing readable to continue from, replace() starts at 1700000000 and writes one more.
        EXPECT_EQ(read.generation, 1700000001) << c.name;
    }
}

TEST_F(LedgerFileTest, FailuresOfTheSystemAreNamed) {
    setUp(sealedText(7));
    struct Case {
        FileOp op;
        int error;
        std::string message;
    };
    const Case cases[] = {
        {FileOp::lstat, EACCES, std::string("cannot inspect: ") + std::strerror(EACCES)},
        {FileOp::open, EMFILE, std::string("cannot open: ") + std::strerror(EMFILE)},
        {FileOp::read, EIO, std::string("cannot read: ") + std::strerror(EIO)},
    };
    for (const auto& c : cases) {
        // The fault hits one call only; the good ledger stays in place for all the cases, so each
        // message comes from the injected error and not from the content.
        env_.failNext(c.op, c.error);
        EXPECT_EQ(file().read(), HashLedger::LoadResult::corrupt(c.message));
    }
    env_.failNext(FileOp::read, EINTR);  // an interrupted read is repeated
    EXPECT_TRUE(file().read().isOk());
    // ENOENT alone means that there is no ledger yet. Other inspection errors must not look like
    // that, or an update could start an empty ledger over an existing one.
    env_.failNext(FileOp::lstat, ENOENT);
    EXPECT_TRUE(file().read().isMissing());
}

TEST_F(LedgerFileTest, ARolledBackCopyIsRefused) {
    setUp(sealedText(100));
    // This read is what sets the highest generation to 100; without it the older copy below would
    // be accepted.
    EXPECT_EQ(readOk(file()).generation, 100);
    EXPECT_EQ(LedgerFile::highestGeneration(file().path()), 100);

    setUp(sealedText(99));
    EXPECT_EQ(file().read(),
              HashLedger::LoadResult::corrupt(
                  "the ledger is older (generation 99) than one already read (100): rolled back"));
    EXPECT_EQ(updateError(file(), addJob).message(),
              "the ledger is older (generation 99) than one already read (100): rolled back");

    // An equal generation is no rollback: only a lower one is refused, so the same file can be
    // read again and again.
    setUp(sealedText(100));
    EXPECT_TRUE(file().read().isOk());

    // After a sealed ledger was seen, an unsealed copy is refused too.
    setUp(unsealedText());
    // The unsealed text has generation 5, which is also below 100, yet the lost seal is what gets
    // reported.
    EXPECT_EQ(file().read(), HashLedger::LoadResult::corrupt(
                                 "the ledger lost its seal after this process had read a sealed one"));

    // Other paths are not affected.
    test::TempDir other;
    test::writeFile(other.file("ledger.json"), sealedText(1));
    EXPECT_TRUE(LedgerFile(other.path(), kKey).read().isOk());
}

// A read held up after its open, while a writer of this process replaces
// the file and raises the highest generation: the reader still holds the
// copy it opened, which is older but was never rolled back.
TEST_F(LedgerFileTest, ACopyReplacedWhileItIsReadIsNotRolledBack) {
    struct SlowReadEnv : FaultInjectingFileEnv {
        std::function<void()> duringRead;
        ssize_t read(int fd, void* buffer, std::size_t size) override {
            // The callback is taken out before it runs, so it fires on the first read call only,
            // however many calls the whole file takes.
            if (auto pending = std::exchange(duringRead, nullptr)) {
                pending();
            }
            return FaultInjectingFileEnv::read(fd, buffer, size);
        }
    };
    setUp(sealedText(100));
    EXPECT_EQ(readOk(file()).generation, 100);

    SlowReadEnv slow;
    bool wrote = false;
    slow.duringRead = [&] {
        // This writer has its own LedgerFile without the slow environment, so its reads do not
        // come back into the hook. It puts generation 101 at the path while the slow reader keeps
        // the old file open.
        LedgerFile(dir_.path(), kKey).update(addJob);
        wrote = true;
    };
    const auto during = LedgerFile(dir_.path(), kKey, slow).read();
    ASSERT_TRUE(wrote);
    EXPECT_EQ(LedgerFile::highestGeneration(file().path()), 101);
    ASSERT_TRUE(during.isOk()) << during.stateText();
    // Compared with the highest generation after the read, 100 against 101 would look like a
    // rollback. The reader must judge its copy by what was known before it opened the file.
    EXPECT_EQ(during.ifOk()->generation, 100);
    EXPECT_FALSE(during.ifOk()->jobs.contains("com.example.new"));

    // The next read sees the new copy; the old one is refused from now on.
    EXPECT_TRUE(readOk(file()).approves("com.example.new", "new bytes"));
    setUp(sealedText(100));
    EXPECT_EQ(file().read(),
              HashLedger::LoadResult::corrupt(
                  "the ledger is older (generation 100) than one already read (101): rolled back"));
}

TEST_F(LedgerFileTest, ALedgerFromBeforeSealingIsResealedByTheFirstUpdate) {
    setUp(unsealedText());
    const std::string path = file().path();
    // In fresh processes: this one may already have seen sealed ledgers at
    // other paths, but the check is per path, and a child starts clean of it.
    const int status = test::runInChild([&] {
        FaultInjectingFileEnv env;
        // The unsealed text has generation 5, but the sealed one is expected at 1700000001:
        // resealing starts from the clock, not from the number in a text without a seal.
        env.setWallNow(kNow);
        const LedgerFile ledgerFile(dir_.path(), kKey, env);
        const auto read = ledgerFile.read();
        if (!read.isOk() || read.ifOk()->sealState != SealState::legacyUnsealed ||
            !read.ifOk()->jobs.contains("com.example.a")) {
            return 1;
        }
        ledgerFile.update(noChange);  // nothing changed, but it can be sealed now
        const auto after = ledgerFile.read();
        if (!after.isOk() || after.ifOk()->sealState != SealState::sealed ||
            after.ifOk()->generation != 1700000001 || !after.ifOk()->approves("com.example.a", "job bytes")) {
            return 2;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);

    // A process that cannot sign leaves it as it is.
    setUp(unsealedText());
    const int unsignedStatus = test::runInChild([&] {
        const LedgerFile ledgerFile(dir_.path(), kNoKey);
        const std::string before = test::readFile(ledgerFile.path());
        // No error here, unlike an update of a missing ledger without a key: the old file can stay
        // as it is, so there is nothing that must be written.
        ledgerFile.update(noChange);
        return test::readFile(ledgerFile.path()) == before ? 0 : 1;
    });
    EXPECT_EQ(unsignedStatus, 0);
}

TEST_F(LedgerFileTest, ALedgerWhoseSealFailsCanBeReadButNotChanged) {
    // The text is well formed and its checksum is right; only the key differs, so it decodes with
    // sealState failed instead of being corrupt.
    setUp(sealedText(40, *kOtherKey));
    const HashLedger read = readOk(file());
    EXPECT_EQ(read.sealState, SealState::failed);
    EXPECT_EQ(LedgerFile::highestGeneration(file().path()), 0);  // no generation check, no record

    const std::string before = test::readFile(file().path());
    // A change that alters nothing gets the ledger back without an error; the refusal comes only
    // when something would have to be written.
    EXPECT_EQ(file().update(noChange).sealState, SealState::failed);
    EXPECT_EQ(updateError(file(), addJob),
              LedgerError::corrupt(
                  "the ledger seal does not verify (an edit outside the runner, or no usable ledger "
                  "key); nothing was written"));
    EXPECT_EQ(test::readFile(file().path()), before);

    // replace() is the way out; a ledger that reads is overwritten in place.
    file().replace(HashLedger(), kNow);
    EXPECT_EQ(readOk(file()).sealState, SealState::sealed);
    EXPECT_FALSE(test::exists(file().path() + ".corrupt-1700000000"));
}

TEST_F(LedgerFileTest, AProcessThatCannotSignWritesNothing) {
    const std::string cannotSign =
        "this process cannot sign ledger entries (no runner ledger key it is trusted to read); nothing was "
        "written";
    // Even noChange fails here, because a missing ledger has to be created and that needs a
    // signature.
    EXPECT_EQ(updateError(file(kNoKey), noChange), LedgerError::io(cannotSign));
    EXPECT_FALSE(test::exists(file().path()));

    setUp(sealedText(3));
    EXPECT_EQ(file(kNoKey).read().ifOk()->sealState, SealState::failed);  // reading still works
    // With a ledger present the failed seal is found before the missing key matters, so the error
    // is corrupt and not io.
    EXPECT_EQ(updateError(file(kNoKey), addJob),
              LedgerError::corrupt("the ledger seal does not verify (an edit "
                                   "outside the runner, or no usable ledger key); "
                                   "nothing was written"));
    try {
        file(kNoKey).replace(HashLedger(), kNow);
        ADD_FAILURE() << "replace succeeded";
    } catch (const LedgerError& e) {
        EXPECT_EQ(e, LedgerError::io(cannotSign));
    }
    // The same ledger and key give the same text each time, so a newly made one can stand for the
    // original bytes.
    EXPECT_EQ(test::readFile(file().path()), sealedText(3));
}

TEST_F(LedgerFileTest, AFailedWriteLeavesTheFileAndTheGenerationAsTheyWere) {
    setUp(sealedText(500));
    const std::string before = test::readFile(file().path());
    // The rename is the step that puts the new text in place, so a failure there must leave the
    // old ledger whole.
    env_.failNext(FileOp::rename, EROFS);
    const LedgerError error = updateError(file(), addJob);
    EXPECT_EQ(error, LedgerError::io("cannot replace " + file().path() + ": " + std::strerror(EROFS)));
    EXPECT_EQ(test::readFile(file().path()), before);
    // Had the failed write already raised this to 501, the untouched file at 500 would be refused
    // as rolled back on the next read.
    EXPECT_EQ(LedgerFile::highestGeneration(file().path()), 500);

    file().update(addJob);  // the retry writes the same next generation
    EXPECT_EQ(fileGeneration(file()), 501);
    EXPECT_EQ(LedgerFile::highestGeneration(file().path()), 501);
}

TEST_F(LedgerFileTest, ReplaceReportsADamagedFileThatCannotBeMovedAside) {
    setUp("damaged");
    // For a damaged ledger the first rename is the one that moves it aside. When that fails,
    // replace() stops before writing, so the only copy of the damaged bytes is not lost.
    env_.failNext(FileOp::rename, EACCES);
    try {
        file().replace(HashLedger(), kNow);
        ADD_FAILURE() << "replace succeeded";
    } catch (const LedgerError& e) {
        EXPECT_EQ(e, LedgerError::io(std::string("cannot move the damaged ledger aside: ") +
                                     std::strerror(EACCES)));
    }
    EXPECT_EQ(test::readFile(file().path()), "damaged");
}

TEST_F(LedgerFileTest, WithoutASignerOfItsOwnItUsesTheProcessWideOne) {
    // A signer installed for the process would stay for the tests that follow, so this runs in a
    // child. Exit code 1 means that an update went through before the installation, 2 that the
    // ledger was not sealed with kKey.
    const int status = test::runInChild([&] {
        const LedgerFile ledgerFile(dir_.path());
        try {
            ledgerFile.update(noChange);
            return 1;  // no signer installed: nothing may be written
        } catch (const LedgerError&) {
        }
        LedgerSigners::install(kKey);
        ledgerFile.update(addJob);
        return LedgerFile(dir_.path(), kKey).read().ifOk()->sealState == SealState::sealed ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(LedgerFileTest, ALockHeldElsewhereMakesTryUpdateBusyAndUpdateTimeOut) {
    if (!test::ShellFlock::available()) {
        GTEST_SKIP() << "the flock command is not installed";
    }
    file().update(noChange);  // the lock file exists
    bool ran = false;
    {
        // Another process holds the lock until this object goes out of scope, so the update after
        // the block can succeed only once the block has ended.
        test::ShellFlock shell(file().lockPath());
        ASSERT_TRUE(shell.held());
        // A busy lock is an answer, not an error: tryUpdate() returns false at once and does not
        // call the change.
        EXPECT_FALSE(file().tryUpdate([&](HashLedger&) { ran = true; }));
        EXPECT_FALSE(ran);

        // The full ten-second wait, on a virtual clock.
        env_.useVirtualClock();
        EXPECT_EQ(updateError(file(), [&](HashLedger&) { ran = true; }), LedgerError::lockTimeout());
        EXPECT_FALSE(ran);
        // The virtual clock adds up the sleeps that were asked for, so the whole wait is checked
        // without spending ten seconds.
        EXPECT_EQ(env_.slept(), seconds(10));
        // A short wait chosen by the caller, on the real clock.
        try {
            LedgerFile(dir_.path(), kKey).update(0.05, addJob);
            ADD_FAILURE() << "update succeeded";
        } catch (const LedgerError& e) {
            EXPECT_EQ(e.kind(), LedgerError::Kind::lockTimeout);
        }
    }
    EXPECT_TRUE(file().tryUpdate([&](HashLedger& ledger) {
        ran = true;
        addJob(ledger);
    }));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(readOk(file()).approves("com.example.new", "new bytes"));
}

// Several processes changing the ledger at once lose no entry, and the
// generations they write strictly increase.
TEST_F(LedgerFileTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
    constexpr int kWriters = 6;
    constexpr int kUpdatesEach = 25;
    int pipeFds[2];
    // Each writer sends records of two 64-bit numbers, its index and the generation it started
    // from. Pipe writes this small are atomic, so records of different writers do not mix.
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);

    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit() on every path: returning would run the remaining tests
        // and remove the shared temporary folder under the other processes.
        if (pid == 0) {
            ::close(pipeFds[0]);
            int code = 0;
            try {
                const LedgerFile ledgerFile(dir_.path(), kKey);
                for (int i = 0; i < kUpdatesEach; ++i) {
                    std::int64_t seen[2] = {w, 0};
                    ledgerFile.update([&](HashLedger& ledger) {
                        seen[1] = ledger.generation;  // read under the lock
                        ledger.record("w" + std::to_string(w) + "." + std::to_string(i), "bytes");
                    });
                    // Sent only after update() has returned, so a writer's records arrive in the
                    // order of its updates.
                    if (::write(pipeFds[1], seen, sizeof seen) != sizeof seen) {
                        code = 3;
                    }
                }
            } catch (...) {
                code = 2;
            }
            ::_exit(code);
        }
        writers.push_back(pid);
    }
    ::close(pipeFds[1]);

    // A reader alongside never sees a torn, damaged or rolled-back ledger.
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        const LedgerFile ledgerFile(dir_.path(), kKey);
        std::int64_t last = 0;
        for (int i = 0; i < 3000; ++i) {
            const auto result = ledgerFile.read();
            // A missing ledger is accepted, as the first writer may not have written yet. The same
            // generation twice is fine too; only a lower one counts as going back.
            if (result.isCorrupt() || (result.isOk() && result.ifOk()->generation < last)) {
                ::_exit(1);
            }
            if (result.isOk()) {
                last = result.ifOk()->generation;
            }
        }
        ::_exit(0);
    }

    std::vector<std::vector<std::int64_t>> seenBy(kWriters);
    std::int64_t record[2];
    // The loop ends when the last writer has exited. The parent closed its own write end before it
    // forked the reader, so no other process keeps the pipe open.
    while (::read(pipeFds[0], record, sizeof record) == sizeof record) {
        seenBy[static_cast<std::size_t>(record[0])].push_back(record[1]);
    }
    ::close(pipeFds[0]);
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    int readerStatus = 0;
    ASSERT_EQ(::waitpid(reader, &readerStatus, 0), reader);
    EXPECT_TRUE(WIFEXITED(readerStatus) && WEXITSTATUS(readerStatus) == 0) << readerStatus;

    // Every update started from a distinct generation, each writer's in
    // increasing order, and together they form one unbroken chain.
    std::vector<std::int64_t> all;
    for (const auto& seen : seenBy) {
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(kUpdatesEach));
        // Sorted and without equal neighbours together mean strictly increasing.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) &&
                    std::adjacent_find(seen.begin(), seen.end()) == seen.end());
        all.insert(all.end(), seen.begin(), seen.end());
    }
    std::sort(all.begin(), all.end());
    // 6 writers with 25 updates each make 150 starting generations. Two updates that had read the
    // same ledger would show up as a repeated number in the loop below.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kWriters * kUpdatesEach));
    for (std::size_t i = 2; i < all.size(); ++i) {
        EXPECT_EQ(all[i], all[i - 1] + 1) << i;  // the first update started from the clock value
    }

    const HashLedger final = readOk(LedgerFile(dir_.path(), kKey));
    EXPECT_EQ(final.jobs.size(), static_cast<std::size_t>(kWriters * kUpdatesEach));
    // The last update started from the highest number in the list and wrote one more, so no write
    // followed that was not reported.
    EXPECT_EQ(final.generation, all.back() + 1);
    // An empty folder would let the loop below pass without checking anything.
    EXPECT_FALSE(std::filesystem::directory_iterator(dir_.path()) == std::filesystem::directory_iterator());
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    }
}

}  // namespace
}  // namespace marnow
