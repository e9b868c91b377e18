/*
 * Exercises whole-file replacement and no-overwrite renaming in real temporary folders, checking
 * both the reported error and what remains on disk. To drive an error path, a test arms a fault in
 * FaultInjectingFileEnv and passes the env as the last argument; calls without a matching fault
 * reach the real system. Faults are counted from the calls already made, so the moment of arming
 * matters. atomicWrite reports failure by throwing LedgerError, replaceFile by a result that tests
 * false, and renameExclusive by returning an errno, with 0 for success.
 */
#include "MarnowPlatform/fs/AtomicWrite.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "MarnowPlatform/fs/PathText.hpp"
#include "core/ledger/LedgerError.hpp"
#include "tests/platform/fs/FaultInjectingFileEnv.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using test::FaultInjectingFileEnv;
using test::FileOp;

// Lists the names directly inside the folder without descending. Names that begin with a dot are
// included, so comparing the whole set also catches a leftover hidden temporary file.
std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Masks off the file type but keeps setuid, setgid and sticky, so the result compares directly
// with values such as 0600. If stat fails, the expectation records it and the zeroed struct makes
// the result 0.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// The fixed 4 is the UUID version and [89AB] its variant digit. Lower-case digits do not match,
// and regex_match must cover the whole string, so stray characters around the UUID fail too.
const std::regex kUUID("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

TEST(AtomicWrite, ReplacesTheFileWholeWithMode0600) {
    test::TempDir dir;
    const std::string target = dir.file("state.json");
    // Starting from 0644 shows that the final 0600 comes from the write and is not copied from the
    // replaced file.
    test::writeFile(target, "old", 0644);
    atomicWrite("new content", target);
    EXPECT_EQ(test::readFile(target), "new content");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"state.json"}));

    atomicWrite("", target);  // empty data makes an empty file
    EXPECT_EQ(test::readFile(target), "");
}

TEST(AtomicWrite, ContinuesShortWritesAndRetriesInterruptedOnes) {
    test::TempDir dir;
    FaultInjectingFileEnv env;
    env.useShortInterruptedWrites(3);
    const std::string data = "0123456789abcdefghij";
    atomicWrite(data, dir.file("f"), env);
    EXPECT_EQ(test::readFile(dir.file("f")), data);
    // Twenty bytes at three a time take seven writes, six of 3 bytes and one of 2. The env
    // interrupts the first call and then every other one, so each of the seven is preceded by an
    // EINTR: 14 calls.
    EXPECT_GE(env.calls(FileOp::write), 14);
}

// The crash-safety promise: whichever step fails, the old file is intact,
// no temporary file is left, and the message names the step.
TEST(AtomicWrite, AFailingStepLeavesTheOldFileAndNoTemporary) {
    struct Case {
        FileOp op;
        int error;
        const char* verb;  // "cannot create" / "cannot write" / "cannot replace"
    };
    const Case cases[] = {
        {FileOp::open, EACCES, "cannot create"},   {FileOp::write, ENOSPC, "cannot write"},
        {FileOp::fsync, EIO, "cannot write"},      {FileOp::close, EIO, "cannot write"},
        {FileOp::rename, EXDEV, "cannot replace"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string target = dir.file("ledger.json");
        test::writeFile(target, "old bytes");
        FaultInjectingFileEnv env;
        // A fresh env for each case starts its counts at zero. The fault disarms itself once it
        // fires, so calls made later while cleaning up reach the real system.
        env.failNext(c.op, c.error);
        try {
            atomicWrite("new bytes", target, env);
            ADD_FAILURE() << c.verb << ": no error";
        } catch (const LedgerError& e) {
            EXPECT_EQ(e.kind(), LedgerError::Kind::io);
            const std::string reason = std::strerror(c.error);
            const std::string& message = e.message();
            // A failed rename is reported against the target alone; the earlier steps are reported
            // against the temporary file, whose name holds a random part and so cannot be compared
            // as one fixed string.
            if (c.op == FileOp::rename) {
                EXPECT_EQ(message, "cannot replace " + target + ": " + reason);
            } else {
                const std::string prefix = std::string(c.verb) + " " + target + ".";
                const std::string suffix = ".tmp: " + reason;
                ASSERT_TRUE(message.starts_with(prefix) && message.ends_with(suffix)) << message;
                // What lies between the two known ends is the random part: for a message of the
                // form "cannot write <target>.<UUID>.tmp: <reason>" this cuts out the UUID. The
                // assertion above must come first, because the length is an unsigned subtraction.
                const std::string uuid =
                    message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
                EXPECT_TRUE(std::regex_match(uuid, kUUID)) << uuid;
            }
        }
        // These checks sit after the try block, so they run whether or not the exception came;
        // ADD_FAILURE records a failure without leaving the test.
        EXPECT_EQ(test::readFile(target), "old bytes") << c.verb;
        EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"ledger.json"})) << c.verb;
    }
}

TEST(AtomicWrite, TheFirstFailureIsTheOneReported) {
    // write fails, then close fails as well: the write's reason is given.
    test::TempDir dir;
    FaultInjectingFileEnv env;
    // Faults are stored per operation, so both can be armed together. The env really closes the
    // descriptor even when it reports the close as failed.
    env.failNext(FileOp::write, ENOSPC);
    env.failNext(FileOp::close, EBADF);
    try {
        atomicWrite("x", dir.file("f"), env);
        ADD_FAILURE() << "no error";
    } catch (const LedgerError& e) {
        EXPECT_TRUE(e.message().ends_with(std::strerror(ENOSPC))) << e.message();
    }
    EXPECT_EQ(env.calls(FileOp::fsync), 0);  // no sync after a failed write
    // There was no target beforehand, so an empty folder means that neither a partial target nor a
    // temporary file remains.
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(AtomicWrite, AFailingFolderSyncAfterTheRenameStillCountsAsDone) {
    test::TempDir dir;
    const std::string target = dir.file("f");
    FaultInjectingFileEnv env;
    // Once the rename is done the new content is already in place, so reporting a failure here
    // would wrongly suggest that the old file is still there.
    env.failNext(FileOp::fsync, EIO, 2);  // the first sync is the file's, the second the folder's
    EXPECT_NO_THROW(atomicWrite("new", target, env));
    EXPECT_EQ(env.calls(FileOp::fsync), 2);
    EXPECT_EQ(test::readFile(target), "new");

    // The position is relative to the opens already counted in the first write: the next open
    // creates the temporary file and succeeds, and the one after it is the folder's.
    env.failNext(FileOp::open, ENFILE, 2);  // the folder cannot even be opened
    EXPECT_NO_THROW(atomicWrite("newer", target, env));
    EXPECT_EQ(test::readFile(target), "newer");
}

TEST(AtomicWrite, RealFailuresOfTheSystem) {
    test::TempDir dir;
    // A folder that does not exist is not created.
    try {
        atomicWrite("x", dir.file("missing/f"));
        ADD_FAILURE() << "no error";
    } catch (const LedgerError& e) {
        EXPECT_TRUE(e.message().starts_with("cannot create " + dir.file("missing/f") + ".")) << e.message();
        EXPECT_TRUE(e.message().ends_with(std::string(".tmp: ") + std::strerror(ENOENT))) << e.message();
    }
    // A folder in place of the target is not replaced.
    ASSERT_EQ(::mkdir(dir.file("target").c_str(), 0700), 0);
    // The file inside gives the folder content whose survival can be checked after the refused
    // write.
    test::writeFile(dir.file("target/inside"), "kept");
    try {
        atomicWrite("x", dir.file("target"));
        ADD_FAILURE() << "no error";
    } catch (const LedgerError& e) {
        // EISDIR is what rename gives when a plain file would take the place of a folder. The
        // failure therefore comes at the last step, after the temporary file was written, and the
        // listing below shows it was removed.
        EXPECT_EQ(e.message(), "cannot replace " + dir.file("target") + ": " + std::strerror(EISDIR));
    }
    EXPECT_EQ(test::readFile(dir.file("target/inside")), "kept");
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"target"}));
}

TEST(AtomicWrite, ConcurrentWritersLeaveOneCompleteContent) {
    test::TempDir dir;
    const std::string target = dir.file("shared.json");
    std::vector<std::string> contents;
    for (int i = 0; i < 8; ++i) {
        // Each content has its own letter and its own length, from 20000 to 20007 bytes, so a
        // mixture of two writers or a truncated file equals none of them.
        contents.push_back(std::string(20000 + i, static_cast<char>('a' + i)));
    }
    std::vector<std::thread> writers;
    for (const auto& content : contents) {
        // The threads hold references into contents, so the vector must not change or go away
        // until they are joined.
        writers.emplace_back([&target, &content] {
            for (int round = 0; round < 20; ++round) {
                atomicWrite(content, target);
            }
        });
    }
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {  // a reader never sees a mix
        // The target is missing until the first rename lands. After that each replacement swaps
        // the name in one step, so a reader opens either the earlier file or the later one.
        if (test::exists(target)) {
            const std::string now = test::readFile(target);
            ASSERT_TRUE(std::find(contents.begin(), contents.end(), now) != contents.end()) << now.size();
        }
    }
    for (auto& w : writers) {
        w.join();
    }
    // Read after the joins, so this is the final state. Which writer came last is not fixed, hence
    // any one of the eight contents is accepted.
    const std::string last = test::readFile(target);
    EXPECT_TRUE(std::find(contents.begin(), contents.end(), last) != contents.end());
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"shared.json"}));
}

TEST(RandomUUIDText, IsAFreshVersionFourUUIDInUpperCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string uuid = randomUUIDText();
        EXPECT_TRUE(std::regex_match(uuid, kUUID)) << uuid;
        seen.insert(uuid);
    }
    // The set drops duplicates, so a size of 100 means that no two of the generated texts were
    // equal.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(RenameExclusive, NeverReplacesAnExistingTarget) {
    struct Case {
        const char* name;
        bool refuseFlag;  // the file system refuses RENAME_NOREPLACE
        // Read only when refuseFlag is set; the first case uses the real renameat2 and leaves it
        // 0.
        int refusal;
    };
    for (const Case c : {Case{"renameat2", false, 0}, Case{"link fallback (EINVAL)", true, EINVAL},
                         Case{"link fallback (ENOSYS)", true, ENOSYS}}) {
        test::TempDir dir;
        FaultInjectingFileEnv env;
        if (c.refuseFlag) {
            // The refusal has to last for all the renames in this round; a one-time fault would
            // let the second one use renameat2 again.
            env.failAlways(FileOp::renameat2, c.refusal);
        }
        test::writeFile(dir.file("a"), "A");
        test::writeFile(dir.file("b"), "B");
        EXPECT_EQ(renameExclusive(dir.file("a"), dir.file("b"), env), EEXIST) << c.name;
        EXPECT_EQ(test::readFile(dir.file("a")), "A") << c.name;
        EXPECT_EQ(test::readFile(dir.file("b")), "B") << c.name;

        EXPECT_EQ(renameExclusive(dir.file("a"), dir.file("c"), env), 0) << c.name;
        EXPECT_FALSE(test::exists(dir.file("a"))) << c.name;
        EXPECT_EQ(test::readFile(dir.file("c")), "A") << c.name;
        // Counted before the missing-source call below, so it covers just the two renames above:
        // one link attempt each on the fallback path, none when renameat2 works.
        EXPECT_EQ(env.calls(FileOp::link), c.refuseFlag ? 2 : 0) << c.name;

        EXPECT_EQ(renameExclusive(dir.file("gone"), dir.file("d"), env), ENOENT) << c.name;
    }
}

TEST(RenameExclusive, FallbackUndoesTheLinkWhenTheOldNameCannotGo) {
    test::TempDir dir;
    FaultInjectingFileEnv env;
    env.failAlways(FileOp::renameat2, EINVAL);
    // The fallback links the new name and then unlinks the old one. Only that first unlink fails,
    // so the second, which takes the new name away again, goes through; the caller still gets the
    // errno of the first.
    env.failNext(FileOp::unlink, EROFS);
    test::writeFile(dir.file("a"), "A");
    EXPECT_EQ(renameExclusive(dir.file("a"), dir.file("b"), env), EROFS);
    EXPECT_EQ(test::readFile(dir.file("a")), "A");
    EXPECT_FALSE(test::exists(dir.file("b")));
}

// The writers' options: where the temporary file goes, which mode the
// target ends with (whatever the umask), and that a fixed temporary name
// reuses what an interrupted write left behind.
TEST(ReplaceFile, OptionsNameTheTemporaryAndSetTheMode) {
    struct Case {
        TemporaryName temporary;
        mode_t mode;
        // When false, the umask still applies: 0644 under 0077 ends as 0600. When true, the mode
        // is set exactly, so 0755 survives the same mask.
        bool setMode;
        std::string prefix;  // of the temporary's name
        mode_t expected;
    };
    const Case cases[] = {
        {TemporaryName::besideTarget, 0600, false, "target.", 0600},
        {TemporaryName::hidden, 0755, true, ".target.", 0755},
        {TemporaryName::hidden, 0644, false, ".target.", 0644 & ~0077},  // the umask below takes bits
        {TemporaryName::hiddenFixed, 0600, false, ".target.tmp", 0600},
    };
    // The umask belongs to the whole process, so the old value is kept and put back after the
    // loop. 0077 strips all group and other bits, which makes the two settings of setMode tell
    // apart.
    const mode_t oldMask = ::umask(0077);
    for (const Case& c : cases) {
        test::TempDir dir;
        const std::string target = dir.file("target");
        test::writeFile(target, "old");
        ReplaceOptions options;
        options.temporary = c.temporary;
        options.mode = c.mode;
        options.setMode = c.setMode;
        const Replaced replaced = replaceFile("new", target, options);
        ASSERT_TRUE(replaced) << replaced.error->text();
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        EXPECT_EQ(lastComponent(replaced.temporary).rfind(c.prefix, 0), 0u) << replaced.temporary;
        // The temporary file must share the target's folder, because rename cannot move a file
        // across file systems.
        EXPECT_EQ(parentFolder(replaced.temporary), dir.path());
        EXPECT_EQ(test::readFile(target), "new");
        EXPECT_EQ(modeOf(target), c.expected) << c.prefix;
        EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"target"}));
    }
    ::umask(oldMask);

    // A stale fixed temporary file is overwritten, not refused.
    test::TempDir dir;
    // Longer than the new content on purpose: without truncation, the tail of the stale text would
    // follow "new" in the result.
    test::writeFile(dir.file(".target.tmp"), "stale leftovers that are longer");
    ReplaceOptions fixed;
    fixed.temporary = TemporaryName::hiddenFixed;
    ASSERT_TRUE(replaceFile("new", dir.file("target"), fixed));
    EXPECT_EQ(test::readFile(dir.file("target")), "new");
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"target"}));

    // With links refused, a link planted at the fixed name is not written through.
    test::writeFile(dir.file("elsewhere"), "untouched");
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file(".target.tmp").c_str()), 0);
    const Replaced refused = replaceFile("evil", dir.file("target"), fixed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error->call, FileCall::create);
    // ELOOP is the errno open gives for a symbolic link under O_NOFOLLOW. The refusal comes at the
    // create step, before a byte is written, so neither the link's destination nor the target
    // changes.
    EXPECT_EQ(refused.error->error, ELOOP);
    EXPECT_EQ(refused.error->path, dir.file(".target.tmp"));
    EXPECT_EQ(test::readFile(dir.file("elsewhere")), "untouched");
    EXPECT_EQ(test::readFile(dir.file("target")), "new");
}

// The error value names the failing call and the path it was about: the
// temporary file up to the close, the target for the rename.
TEST(ReplaceFile, AFailureNamesTheCallThePathAndTheErrno) {
    struct Case {
        FileOp op;
        int error;
        FileCall call;
        bool onTarget;
    };
    const Case cases[] = {
        {FileOp::open, EACCES, FileCall::create, false}, {FileOp::write, ENOSPC, FileCall::write, false},
        {FileOp::fsync, EIO, FileCall::fsync, false},    {FileOp::close, EIO, FileCall::close, false},
        {FileOp::rename, EXDEV, FileCall::rename, true},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const std::string target = dir.file("t");
        test::writeFile(target, "old");
        FaultInjectingFileEnv env;
        env.failNext(c.op, c.error);
        const Replaced replaced = replaceFile("new", target, {}, env);
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error->call, c.call);
        EXPECT_EQ(replaced.error->error, c.error);
        // The result carries the temporary file's path even on failure, which lets the test
        // compare against a name it cannot predict.
        EXPECT_EQ(replaced.error->path, c.onTarget ? target : replaced.temporary);
        EXPECT_EQ(test::readFile(target), "old");
        EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"t"}));
    }

    // A failing close is the writer's choice to ignore; EINTR from close never fails.
    for (const bool mustSucceed : {false, true}) {
        test::TempDir dir;
        FaultInjectingFileEnv env;
        // The two rounds pair the lenient option with a real error, EIO, and the strict option
        // with EINTR; both must succeed. On Linux the descriptor is already released when close
        // reports EINTR, so there is nothing to retry.
        env.failNext(FileOp::close, mustSucceed ? EINTR : EIO);
        ReplaceOptions options;
        options.closeMustSucceed = mustSucceed;
        EXPECT_TRUE(replaceFile("new", dir.file("t"), options, env));
        EXPECT_EQ(test::readFile(dir.file("t")), "new");
    }
}

// On real file systems, not a test double: a read-only folder refuses the
// temporary file, and a full 1 MiB tmpfs in a private mount namespace fails
// the write; either way the old file stays whole and nothing is left over.
TEST(ReplaceFile, AReadOnlyFolderOrAFullDiskLeavesTheOldFile) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    test::TempDir dir;
    const std::string mountPoint = dir.file("disk");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    // The lambda reports through its return value instead of assertions: each number from 2 to 7
    // marks the step that went wrong, and 0 means that all of them passed.
    const int status = test::runOnSmallTmpfs(mountPoint, [&] {
        const std::string target = mountPoint + "/state.json";
        const std::string old(600 * 1024, 'o');
        if (!replaceFile(old, target)) {
            return 2;
        }
        // The old 600 KiB and the new 600 KiB do not both fit in 1 MiB.
        const Replaced full = replaceFile(std::string(600 * 1024, 'n'), target);
        // A result that tests true would mean the write fitted. Checking the call as well as the
        // errno shows that space ran out while writing the data and not while creating the file.
        if (full || full.error->error != ENOSPC || full.error->call != FileCall::write) {
            return 3;
        }
        if (test::readFile(target) != old || entries(mountPoint) != std::set<std::string>{"state.json"}) {
            return 4;
        }
        // Read-only: the temporary file cannot even be made.
        if (::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            return 5;
        }
        // Even a small write must fail now, so EROFS at the create step is due to the read-only
        // mount and not to the size.
        const Replaced readOnly = replaceFile("small", target);
        if (readOnly || readOnly.error->error != EROFS || readOnly.error->call != FileCall::create) {
            return 6;
        }
        if (test::readFile(target) != old || entries(mountPoint) != std::set<std::string>{"state.json"}) {
            return 7;
        }
        return 0;
    });
    if (status == test::kNoPrivateMount) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace marnow
