/*
 * Checks how runner settings are loaded from and saved to settings.json in a support folder, down
 * to exact error texts, file modes and what is left on disk. Most tests run the store on the real
 * disk inside a temporary folder. Where a system call has to fail on demand, a fake file system is
 * passed to the store instead: it forwards to a local file system whose low-level calls it also
 * intercepts, so the real replacement logic still runs while its temporary file is tracked. Bad
 * settings and failed input or output surface as two different exception types, and the tests
 * catch them separately.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "MarnowPlatform/settings/RunnerSettingsStore.hpp"
#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using test::TempDir;

// Upper-case hex in groups of 8, 4, 4, 4 and 12, then ".tmp". It is used with regex_match, so the
// whole remainder of the name has to fit, not just a part of it.
const std::regex kUUIDThenTmp("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.tmp");

// Uses lstat, so a symbolic link would be reported itself rather than its target. A failed call
// records a test failure and carries on, returning 0 from the zeroed struct.
unsigned modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // The mask drops the file type bits and keeps the permissions along with setuid, setgid and
    // sticky, so a stray special bit breaks a comparison with 0600 too.
    return info.st_mode & 07777;
}

RunnerSettings customSettings() {
    RunnerSettings s;
    s.maxConcurrentRuns = 3;
    s.loadGateEnabled = true;
    s.maxLoadPerCpu = 1.5;
    s.networkWaitExempt = {"com.example.backup"};
    s.ownedPrefixes = {"com.example."};
    return s;
}

// The local file system with one operation made to fail, recording the files
// a replacement creates and removes. "write" and "rename" fail the system
// calls under the replacement; a failing write leaves half the bytes behind,
// as a full disk would.
class FaultyFileSystem : public StateFileSystem {
  public:
    std::string failing;  // "read", "createDirectory", "write" or "rename"
    bool removeFails = false;
    // Paths opened with O_CREAT, noted before the open is tried.
    std::vector<std::string> writes;
    // Paths passed to unlink, including attempts that were made to fail.
    std::vector<std::string> removes;

    // Builds the text that the tests compare in full: error("read", "/support/settings.json", EIO)
    // gives "read /support/settings.json: " followed by the system's wording for EIO.
    static StateFileSystemError error(const char* call, const std::string& path, int code) {
        return StateFileSystemError(code, std::string(call) + " " + path + ": " + std::strerror(code));
    }

    std::optional<std::string> read(const std::string& path) override {
        if (failing == "read") {
            throw error("read", path, EIO);
        }
        return local_.read(path);
    }
    std::optional<std::string> readAtMost(const std::string& path, std::size_t maxBytes) override {
        if (failing == "read") {
            throw error("read", path, EIO);
        }
        return local_.readAtMost(path, maxBytes);
    }
    void replace(std::string_view data, const std::string& path) override { local_.replace(data, path); }
    void rename(const std::string& from, const std::string& to) override { local_.rename(from, to); }
    void append(std::string_view data, const std::string& path) override { local_.append(data, path); }
    std::optional<std::int64_t> size(const std::string& path) override { return local_.size(path); }
    void remove(const std::string& path) override { local_.remove(path); }
    std::vector<std::string> list(const std::string& directory) override { return local_.list(directory); }
    // Throws before the disk is touched, even if the folder already exists. The message says
    // "mkdir", the system call, while the switch is called "createDirectory".
    void createDirectory(const std::string& path) override {
        if (failing == "createDirectory") {
            throw error("mkdir", path, EACCES);
        }
        local_.createDirectory(path);
    }

  private:
    // Sits below local_, which makes its system calls through this object. Faults injected here
    // pass through the local file system's own error handling and cleanup, which a fault thrown
    // from replace() would skip.
    class Calls final : public FileEnv {
      public:
        explicit Calls(FaultyFileSystem& owner) : owner_(owner) {}
        int open(const char* path, int flags, mode_t mode) override {
            // An open without O_CREAT makes no file, so it is left out of the list.
            if ((flags & O_CREAT) != 0) {
                owner_.writes.emplace_back(path);
            }
            return FileEnv::open(path, flags, mode);
        }
        ssize_t write(int fd, const void* buffer, std::size_t size) override {
            if (owner_.failing == "write") {
                (void)FileEnv::write(fd, buffer, size / 2);
                // Set after the real half-sized write, because that call may change errno itself.
                errno = ENOSPC;
                return -1;
            }
            return FileEnv::write(fd, buffer, size);
        }
        int rename(const char* from, const char* to) override {
            if (owner_.failing == "rename") {
                // Nothing is moved, so the temporary file and the old target both stay in place
                // for the cleanup to deal with.
                errno = EXDEV;
                return -1;
            }
            return FileEnv::rename(from, to);
        }
        int unlink(const char* path) override {
            // Recorded ahead of the failure check, so the test learns the temporary path even when
            // the file stays behind.
            owner_.removes.emplace_back(path);
            if (owner_.removeFails) {
                errno = EBUSY;
                return -1;
            }
            return FileEnv::unlink(path);
        }

      private:
        FaultyFileSystem& owner_;
    };
    // Has to be declared before local_: members are initialised in declaration order, and local_
    // is constructed from this object.
    Calls calls_{*this};
    LocalStateFileSystem local_{calls_};
};

TEST(RunnerSettingsStore, PathIsSettingsJsonInTheSupportDirectory) {
    EXPECT_EQ(RunnerSettingsStore("/u/Library/Application Support/com.tandry.quillon").path(),
              "/u/Library/Application Support/com.tandry.quillon/settings.json");
}

TEST(RunnerSettingsStore, MissingFileGivesTheDefaultsAndCreatesNothing) {
    TempDir dir;
    const RunnerSettingsStore store(dir.file("support"));
    EXPECT_EQ(store.load(), RunnerSettings::defaults());
    EXPECT_FALSE(test::exists(dir.file("support")));
}

TEST(RunnerSettingsStore, LoadDecodesTheContentAndPassesItsErrorsOnUnwrapped) {
    TempDir dir;
    const RunnerSettingsStore store(dir.path());

    // A file holding nothing but whitespace counts as having no settings, not as broken JSON.
    test::writeFile(store.path(), " \n\t\r\n");
    EXPECT_EQ(store.load(), RunnerSettings::defaults());

    test::writeFile(store.path(), customSettings().encoded());
    EXPECT_EQ(store.load(), customSettings());

    // One case per kind of refusal: a number given as a string, a top level that is an array, and
    // invalid UTF-8. In the last, C3 opens a two-byte sequence but 28 is not a continuation byte.
    const struct {
        const char* content;
        RunnerSettingsError error;
    } cases[] = {
        {R"({"trashRetentionDays": "30"})",
         RunnerSettingsError::invalid("trashRetentionDays", "must be a whole number")},
        {"[]", RunnerSettingsError::notAnObject("the top level is not an object")},
        {"{\"editorBundleID\": \"\xC3\x28\"}", RunnerSettingsError::notAnObject("not valid JSON")},
    };
    for (const auto& c : cases) {
        test::writeFile(store.path(), c.content);
        try {
            (void)store.load();
            ADD_FAILURE() << c.content << ": loaded";
        } catch (const RunnerSettingsError& e) {
            EXPECT_EQ(e, c.error) << c.content << ": " << e.message();
        }
    }
}

TEST(RunnerSettingsStore, ReadFailureIsAnIOErrorNamingThePath) {
    TempDir dir;
    const RunnerSettingsStore store(dir.path());
    // A folder in place of the file can be opened for reading, and it is the read that then fails
    // with EISDIR. That is why the expected text says "read" and not "open".
    ASSERT_EQ(::mkdir(store.path().c_str(), 0700), 0);
    try {
        (void)store.load();
        FAIL() << "loaded a folder";
    } catch (const RunnerSettingsStoreError& e) {
        EXPECT_EQ(e.kind(), RunnerSettingsStoreError::Kind::io);
        EXPECT_EQ(e.message(),
                  "cannot read " + store.path() + ": read " + store.path() + ": " + std::strerror(EISDIR));
    }
}

// Root passes every permission check, so the reader is an unprivileged user.
TEST(RunnerSettingsStore, UnreadableFileIsAnIOError) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    }
    TempDir dir;
    // Lets the other user pass through this folder, so that the refusal comes from the file's 0600
    // mode and not from the folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const RunnerSettingsStore store(dir.path());
    test::writeFile(store.path(), "{}", 0600);
    const std::string expected =
        "cannot read " + store.path() + ": open " + store.path() + ": " + std::strerror(EACCES);

    // The callback reports its outcome as a number: 0 for the expected message, 2 for a different
    // one, 1 if load() threw nothing.
    EXPECT_EQ(test::runAsUnprivileged([&] {
                  try {
                      (void)store.load();
                  } catch (const RunnerSettingsStoreError& e) {
                      return e.message() == expected ? 0 : 2;
                  }
                  return 1;
              }),
              0);
}

TEST(RunnerSettingsStore, SaveCreatesAPrivateFolderAndFileAndLeavesNoTemporaryFile) {
    TempDir dir;
    // Neither level exists yet, so the save has to create both, and both are checked for mode
    // 0700.
    const std::string support = dir.file("Library/com.tandry.quillon");
    const RunnerSettingsStore store(support);
    store.save(customSettings());

    EXPECT_EQ(modeOf(dir.file("Library")), 0700u);
    EXPECT_EQ(modeOf(support), 0700u);
    EXPECT_EQ(modeOf(store.path()), 0600u);
    EXPECT_EQ(test::readFile(store.path()), customSettings().encoded());
    EXPECT_EQ(LocalStateFileSystem().list(support), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(store.load(), customSettings());

    // Saving again replaces the file whole, whatever its mode was.
    ASSERT_EQ(::chmod(store.path().c_str(), 0644), 0);
    store.save(RunnerSettings::defaults());
    EXPECT_EQ(store.load(), RunnerSettings::defaults());
    EXPECT_EQ(modeOf(store.path()), 0600u);
    EXPECT_EQ(LocalStateFileSystem().list(support), std::vector<std::string>{"settings.json"});
}

TEST(RunnerSettingsStore, InvalidSettingsAreRefusedBeforeTheDiskIsTouched) {
    TempDir dir;
    const RunnerSettingsStore store(dir.path());
    // The odd spacing and trailing comment would not survive re-encoding, so any rewrite of the
    // file shows up in the comparison.
    const std::string original = "{\"trashRetentionDays\": 12}  \n// hand-edited\n";
    test::writeFile(store.path(), original);

    RunnerSettings bad;
    // Zero is just below the accepted range of 1 to 100.
    bad.healthFailureThreshold = 0;
    try {
        store.save(bad);
        FAIL() << "saved";
    } catch (const RunnerSettingsError& e) {
        EXPECT_EQ(e.message(), "healthFailureThreshold: must be 1 to 100 (got 0)");
    }
    EXPECT_EQ(test::readFile(store.path()), original);
    EXPECT_EQ(LocalStateFileSystem().list(dir.path()), std::vector<std::string>{"settings.json"});

    // The check also comes before the folder is created: a refused save leaves no empty folder
    // behind.
    const RunnerSettingsStore elsewhere(dir.file("not-yet"));
    EXPECT_THROW(elsewhere.save(bad), RunnerSettingsError);
    EXPECT_FALSE(test::exists(dir.file("not-yet")));
}

TEST(RunnerSettingsStore, FailedSaveKeepsTheOldFileAndRemovesTheTemporaryOne) {
    const struct {
        const char* failing;
        bool removeFails;
        std::string reason;  // after "cannot write <path>: ", with <tmp> for the temporary path
    } cases[] = {
        {"createDirectory", false, "mkdir <dir>: " + std::string(std::strerror(EACCES))},
        {"write", false, "write <tmp>: " + std::string(std::strerror(ENOSPC))},
        {"rename", false, "rename <tmp>: " + std::string(std::strerror(EXDEV))},
        // A temporary file that cannot be removed does not hide the real failure.
        {"rename", true, "rename <tmp>: " + std::string(std::strerror(EXDEV))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.failing) + (c.removeFails ? ", removal fails" : ""));
        TempDir dir;
        auto fs = std::make_shared<FaultyFileSystem>();
        fs->failing = c.failing;
        fs->removeFails = c.removeFails;
        const RunnerSettingsStore store(dir.path(), fs);
        test::writeFile(store.path(), "old");

        // Stays empty if save() throws nothing, and the message comparison further down then
        // fails.
        std::string message;
        try {
            store.save(customSettings());
        } catch (const RunnerSettingsStoreError& e) {
            message = e.message();
        }

        std::string temporary;
        if (std::string(c.failing) == "createDirectory") {
            // Nothing was written, so there is nothing to remove.
            EXPECT_EQ(fs->writes, std::vector<std::string>{});
            EXPECT_EQ(fs->removes, std::vector<std::string>{});
        } else {
            // The temporary name differs from run to run, so it is taken from the recorded
            // removal. Exactly one removal is expected, even when it fails.
            ASSERT_EQ(fs->removes.size(), 1u);
            temporary = fs->removes.front();
            const std::string head = dir.path() + "/.settings.json.";
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            ASSERT_EQ(temporary.rfind(head, 0), 0u) << temporary;
            EXPECT_TRUE(std::regex_match(temporary.substr(head.size()), kUUIDThenTmp)) << temporary;
            // The one file created is the one removed, so settings.json itself is never opened for
            // creation.
            EXPECT_EQ(fs->writes, std::vector<std::string>{temporary});
        }
        std::string reason = c.reason;
        // Fills in the paths known only at run time. In the createDirectory case temporary is
        // empty, but that reason has no <tmp> in it.
        reason = std::regex_replace(reason, std::regex("<tmp>"), temporary);
        reason = std::regex_replace(reason, std::regex("<dir>"), dir.path());
        EXPECT_EQ(message, "cannot write " + store.path() + ": " + reason);

        EXPECT_EQ(test::readFile(store.path()), "old");
        // Two entries when removal fails: the old settings.json and the stranded temporary file.
        // Otherwise the old file is alone.
        EXPECT_EQ(LocalStateFileSystem().list(dir.path()).size(), c.removeFails ? 2u : 1u);
        if (!temporary.empty()) {
            EXPECT_EQ(test::exists(temporary), c.removeFails);
        }
    }
}

TEST(RunnerSettingsStore, ReadFailureOfTheFileSystemIsAnIOError) {
    auto fs = std::make_shared<FaultyFileSystem>();
    fs->failing = "read";
    // The folder need not exist, since the fake throws before reaching the disk.
    const RunnerSettingsStore store("/support", fs);
    try {
        (void)store.load();
        FAIL() << "loaded";
    } catch (const RunnerSettingsStoreError& e) {
        EXPECT_EQ(e, RunnerSettingsStoreError::io(
                         "cannot read /support/settings.json: read /support/settings.json: " +
                         std::string(std::strerror(EIO))));
    }
}

TEST(RunnerSettingsStore, SaveWhereAFileBlocksTheFolderNamesBoth) {
    TempDir dir;
    test::writeFile(dir.file("support"), "not a folder");
    const RunnerSettingsStore store(dir.file("support"));
    try {
        store.save(RunnerSettings::defaults());
        FAIL() << "saved";
    } catch (const RunnerSettingsStoreError& e) {
        // A bare mkdir on a name held by a file reports EEXIST. The message has to carry ENOTDIR
        // instead, which tells the user that what is there is not a folder.
        EXPECT_EQ(e.message(), "cannot write " + store.path() + ": mkdir " + dir.file("support") + ": " +
                                   std::strerror(ENOTDIR));
    }
    EXPECT_EQ(test::readFile(dir.file("support")), "not a folder");
}

}  // namespace
}  // namespace marnow
