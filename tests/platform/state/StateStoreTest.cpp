/*
 * Drives StateStore through its public calls and checks what it leaves on disk: one JSON file per
 * label under state/, refused files under state/quarantine/, run records in runs.jsonl with
 * numbered older files, and run/heartbeat.json. Most tests use the real file system by way of
 * localStore. FaultyFileSystem and KillingFileSystem wrap that same file system and also stand
 * beneath it as its FileEnv, so an error or a SIGKILL can strike between the system calls inside
 * one replace(). The helpers stateOf and run build sample values, which are compared whole after a
 * trip through the disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "MarnowPlatform/state/StateStore.hpp"
#include "core/json/JSON.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using test::TempDir;

// The real file system, with one operation made to fail on its n-th call.
// Within a replacement the system calls under it fail: "write" (the
// temporary file's bytes) and "rename" (the temporary file over the target);
// elsewhere the file system's own operations ("rename", "list", …) do.
class FaultyFileSystem final : public StateFileSystem {
  public:
    // Fails the `nth` (1-based) call of `op` ("write", "rename", …) with `error`.
    void failOn(std::string op, int nth, int error = EIO) { faults_[std::move(op)] = {nth, error}; }
    std::vector<std::string> calls;

    std::optional<std::string> read(const std::string& path) override {
        check("read", path);
        return local_.read(path);
    }
    std::optional<std::string> readAtMost(const std::string& path, std::size_t maxBytes) override {
        // Counted under the same name as read(), so a fault on "read" counts both kinds of read
        // together.
        check("read", path);
        return local_.readAtMost(path, maxBytes);
    }
    // While this runs, replacing_ tells calls_ to count the writes and renames made underneath.
    // The operation itself has no fault of its own: failOn("replace", …) would never fire, and a
    // test names the inner system call instead.
    void replace(std::string_view data, const std::string& path) override {
        calls.push_back("replace");
        replacing_ = true;
        try {
            local_.replace(data, path);
        } catch (...) {
            // An injected fault usually leaves by this path. If the flag stayed set, a later
            // rename() would be counted twice, once by check and once by calls_, and a fault on
            // the n-th call would come too early.
            replacing_ = false;
            throw;
        }
        replacing_ = false;
    }
    void rename(const std::string& from, const std::string& to) override {
        // The fault is raised before local_ is touched, so a failed operation leaves the disk
        // exactly as it was.
        check("rename", from);
        local_.rename(from, to);
    }
    void append(std::string_view data, const std::string& path) override {
        check("append", path);
        local_.append(data, path);
    }
    std::optional<std::int64_t> size(const std::string& path) override {
        check("size", path);
        return local_.size(path);
    }
    void remove(const std::string& path) override {
        check("remove", path);
        local_.remove(path);
    }
    std::vector<std::string> list(const std::string& directory) override {
        check("list", directory);
        return local_.list(directory);
    }
    void createDirectory(const std::string& path) override {
        check("createDirectory", path);
        local_.createDirectory(path);
    }

  private:
    // The system calls of a replacement.
    class Calls final : public FileEnv {
      public:
        explicit Calls(FaultyFileSystem& owner) : owner_(owner) {}
        ssize_t write(int fd, const void* buffer, std::size_t size) override {
            // A fault behaves like a failing system call: errno is set, -1 is returned and nothing
            // reaches the file. LocalStateFileSystem then runs its own error handling and
            // clean-up, which is what the tests want to see.
            if (const int error = owner_.replacementFault("write")) {
                errno = error;
                return -1;
            }
            return FileEnv::write(fd, buffer, size);
        }
        int rename(const char* from, const char* to) override {
            if (const int error = owner_.replacementFault("rename")) {
                errno = error;
                return -1;
            }
            return FileEnv::rename(from, to);
        }

      private:
        FaultyFileSystem& owner_;
    };

    // The errno the call fails with; 0 when it does not fail.
    int fault(const std::string& op) {
        calls.push_back(op);
        auto it = faults_.find(op);
        // The stored number counts down and the fault fires only when it reaches exactly 0. With
        // nth = 1 the next call goes from 1 to 0 and fails, the one after goes to -1 and passes.
        // So each fault fires once, and calling failOn again starts a new count.
        if (it != faults_.end() && --it->second.first == 0) {
            return it->second.second;
        }
        return 0;
    }
    // Outside a replacement nothing is counted, so the write of an append or the rename of a
    // rotation cannot use up a fault at this level.
    int replacementFault(const std::string& op) { return replacing_ ? fault(op) : 0; }
    // Throws the same kind of error, in the same "op path: reason" form, as the real file system,
    // so tests can compare reasons that quote it.
    void check(const std::string& op, const std::string& path) {
        if (const int error = fault(op)) {
            throw StateFileSystemError(error, op + " " + path + ": " + std::strerror(error));
        }
    }
    // Must be declared before local_, which is built from it, as members are initialised in order
    // of declaration. It only stores a reference to the owner, so it does no harm that the members
    // below do not exist yet.
    Calls calls_{*this};
    LocalStateFileSystem local_{calls_};
    bool replacing_ = false;
    // For each operation, the calls still to go before it fails and the errno it then fails with.
    std::map<std::string, std::pair<int, int>> faults_;
};

// A sample with nearly every field filled, so a field lost in saving shows up as an inequality.
// The fractions .5 and .25 are exact in binary, which keeps equality of dates fair. Tests tell two
// saves of one label apart by the failure count.
JobRuntimeState stateOf(std::string label, std::int64_t failures = 0) {
    return JobRuntimeState(std::move(label), "running", 4242, ProcessStartTime{1234, 5678}, true, "BOOT",
                           RecordedExit(ExitKind::status(2), Date(1700000000.5)), Date(1700000600),
                           std::nullopt, std::nullopt, Date(1699999999.25), failures);
}

// Each call makes a new store with its own file system object, so two stores on the same root
// share nothing but the disk. That is how the tests imitate a restart.
StateStore localStore(const std::string& root, std::int64_t maxRunsBytes = StateStore::defaultMaxRunsBytes,
                      std::int64_t kept = StateStore::defaultRotatedRunsKept) {
    return StateStore(root, std::make_shared<LocalStateFileSystem>(), maxRunsBytes, kept);
}

// Gives an empty list for a missing folder as well as for an empty one, so comparing with {} does
// not prove that the folder exists.
std::vector<std::string> namesIn(const std::string& folder) {
    auto names = LocalStateFileSystem().list(folder);
    std::sort(names.begin(), names.end());
    return names;
}

unsigned modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// ---------------------------------------------------------------------------
// State files

TEST(StateStore, SavedStatesLoadBackFromPrivateFilesInTheStateFileForm) {
    TempDir dir;
    const StateStore store = localStore(dir.path());
    // "b" is saved before "a", so the order expected from loadAll below cannot simply be the order
    // of saving.
    store.save(stateOf("com.example.b"));
    store.save(stateOf("com.example.a", 1));
    store.save(stateOf("com.example.a", 2));  // replaces

    const std::string text = test::readFile(dir.file("state/com.example.a.json"));
    // The file must match the writer's output byte for byte, so a change of layout fails here even
    // if it would still load.
    EXPECT_EQ(text, json::write(stateOf("com.example.a", 2).toJSON(), json::kStateFileStyle));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_LT(text.find("\"bootSessionID\""), text.find("\"label\"")) << "keys sorted";
    EXPECT_EQ(modeOf(dir.file("state")), 0700u);
    EXPECT_EQ(modeOf(dir.file("state/com.example.a.json")), 0600u);
    EXPECT_EQ(namesIn(dir.file("state")),
              (std::vector<std::string>{"com.example.a.json", "com.example.b.json"}));

    const StateLoadReport report = store.loadAll(Date(1700000000));
    EXPECT_EQ(report.states,
              (std::vector<JobRuntimeState>{stateOf("com.example.a", 2), stateOf("com.example.b")}));
    EXPECT_TRUE(report.quarantined.empty());
    EXPECT_EQ(report.strayTempFilesRemoved, 0);
}

TEST(StateStore, RefusedLabelWritesNothing) {
    TempDir dir;
    const StateStore store = localStore(dir.path());
    // The label becomes part of the file name: "../escape" would end up as escape.json beside the
    // state folder, "a/b" in a subfolder, ".hidden" among the names that loading passes over, and
    // an empty label as ".json".
    for (const char* label : {"../escape", "a/b", ".hidden", ""}) {
        EXPECT_THROW(store.save(stateOf(label)), StateStoreError) << label;
        EXPECT_THROW(store.appendRun(RunRecord(label, "manual", Date(1), std::nullopt, 0, false)),
                     StateStoreError);
    }
    // Not even the state folder or runs.jsonl has appeared, so the label is checked before
    // anything is created.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
}

TEST(StateStore, LoadingWithoutAStateFolderCreatesNothing) {
    TempDir dir;
    const StateStore store = localStore(dir.path());
    // A missing state folder is treated as a first start and gives the same report as having no
    // states.
    EXPECT_EQ(store.loadAll(Date(5)), StateLoadReport{});
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
}

TEST(StateStore, LoadingSortsOutTemporaryForeignAndBrokenFiles) {
    TempDir dir;
    const StateStore store = localStore(dir.path());
    store.save(stateOf("com.example.good"));
    const std::string state = dir.file("state");
    // Good content to be stored under other names. Whatever happens to those copies is then due to
    // the name alone.
    const std::string valid = test::readFile(state + "/com.example.good.json");
    // This and the next file are the two stray files counted below: a leading dot together with
    // the ending ".tmp" marks them. "left.tmp" has no leading dot and ".hidden.json" has the wrong
    // ending, so both stay.
    test::writeFile(state + "/.com.example.good.json.1234.tmp", "half");
    test::writeFile(state + "/.x.tmp", "");
    test::writeFile(state + "/.hidden.json", valid);
    test::writeFile(state + "/left.tmp", "");
    test::writeFile(state + "/notes.txt", "");
    ::mkdir((state + "/spawn").c_str(), 0700);
    test::writeFile(state + "/bad label.json", valid);
    test::writeFile(state + "/com.example.other.json", valid);
    test::writeFile(state + "/garbage.json", "{not json");
    test::writeFile(state + "/old.json",
                    R"({"schemaVersion":2,"label":"old","phase":"idle","hasRun":false,"bootSessionID":"B"})");
    // The exit record says "status" but carries no status number. A fault in this nested part
    // makes the whole file refused, rather than loading the state without its last exit.
    test::writeFile(state + "/badexit.json",
                    R"({"schemaVersion":1,"label":"badexit","phase":"idle","hasRun":false,
        "bootSessionID":"B","lastExit":{"exitKind":"status","at":1}})");

    // The fraction shows how the suffix is made: 1700000123.9 becomes ".1700000123", cut off and
    // not rounded up.
    const Date now(1700000123.9);
    const StateLoadReport report = store.loadAll(now);
    EXPECT_EQ(report.states, std::vector<JobRuntimeState>{stateOf("com.example.good")});
    EXPECT_EQ(report.strayTempFilesRemoved, 2);
    std::vector<std::string> quarantined;
    for (const auto& q : report.quarantined) {
        quarantined.push_back(q.fileName);
        EXPECT_EQ(q.movedTo, state + "/quarantine/" + q.fileName + ".1700000123") << q.fileName;
    }
    // Reports come in byte order of the file names. A space sorts before "e", so "bad label.json"
    // precedes "badexit.json". The checks by index below depend on this order.
    EXPECT_EQ(quarantined, (std::vector<std::string>{"bad label.json", "badexit.json",
                                                     "com.example.other.json", "garbage.json", "old.json"}));
    EXPECT_EQ(report.quarantined[0].reason, R"(invalidLabel("bad label"))");
    EXPECT_NE(report.quarantined[1].reason.find("exitKind: bad exit record"), std::string::npos);
    EXPECT_EQ(report.quarantined[2].reason, "label com.example.good does not match file name");
    EXPECT_NE(report.quarantined[3].reason.find("not valid JSON"), std::string::npos);
    EXPECT_EQ(report.quarantined[4].reason, "unsupported schemaVersion 2");
    // The quarantined file is kept as it was; foreign names are left alone.
    EXPECT_EQ(test::readFile(state + "/quarantine/garbage.json.1700000123"), "{not json");
    EXPECT_EQ(namesIn(state), (std::vector<std::string>{".hidden.json", "com.example.good.json", "left.tmp",
                                                        "notes.txt", "quarantine", "spawn"}));

    // The same name refused again in the same second replaces the older copy.
    test::writeFile(state + "/garbage.json", "{again");
    // The same time gives the same target name, so this move lands on the copy from the first
    // load. The single entry also shows that the quarantine folder and the foreign names are not
    // reported on a later load.
    const StateLoadReport second = store.loadAll(now);
    ASSERT_EQ(second.quarantined.size(), 1u);
    EXPECT_EQ(test::readFile(state + "/quarantine/garbage.json.1700000123"), "{again");
}

// What else may be dropped into the state folder: loading neither waits on a
// FIFO nor reads a device or a huge file whole; each is quarantined.
TEST(StateStore, LoadingQuarantinesWhatIsNoStateFileWithoutReadingIt) {
    TempDir dir;
    const StateStore store = localStore(dir.path());
    store.save(stateOf("com.example.good"));
    const std::string state = dir.file("state");
    ASSERT_EQ(::mkfifo((state + "/fifo.json").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", (state + "/zero.json").c_str()), 0);
    // 2097152 spaces are both too long and invalid as JSON. The reason expected below is the size,
    // which shows that the length is judged before the text is parsed.
    test::writeFile(state + "/big.json", std::string(2 << 20, ' '));

    const StateLoadReport report = store.loadAll(Date(1700000000));
    EXPECT_EQ(report.states, std::vector<JobRuntimeState>{stateOf("com.example.good")});
    ASSERT_EQ(report.quarantined.size(), 3u);
    EXPECT_EQ(report.quarantined[0].fileName, "big.json");
    EXPECT_EQ(report.quarantined[0].reason, "state file is larger than 1048576 bytes");
    EXPECT_EQ(report.quarantined[1].fileName, "fifo.json");
    EXPECT_EQ(report.quarantined[1].reason, "open " + state + "/fifo.json: not a regular file");
    EXPECT_EQ(report.quarantined[2].fileName, "zero.json");
    EXPECT_EQ(report.quarantined[2].reason, "open " + state + "/zero.json: not a regular file");
    // The link to the device was moved like any other entry: a rename acts on the link itself,
    // never on what it points to.
    EXPECT_EQ(namesIn(state), (std::vector<std::string>{"com.example.good.json", "quarantine"}));
}

TEST(StateStore, AFailedQuarantineMoveLeavesTheFileAndSaysWhy) {
    TempDir dir;
    auto fs = std::make_shared<FaultyFileSystem>();
    const StateStore store(dir.path(), fs);
    // No save has run yet, so the folder has to be made before the broken file can be put into it.
    fs->createDirectory(dir.file("state"));
    test::writeFile(dir.file("state/broken.json"), "[]");
    // Counting starts here, so the first rename is the quarantine move made by the load below.
    fs->failOn("rename", 1, EACCES);
    const StateLoadReport report = store.loadAll(Date(10));
    ASSERT_EQ(report.quarantined.size(), 1u);
    const auto& q = report.quarantined[0];
    // An absent movedTo tells the caller that the file is still in its old place. The reason then
    // holds both texts, first why the file was refused and then why the move failed, joined by ";
    // ".
    EXPECT_EQ(q.movedTo, std::nullopt);
    EXPECT_EQ(q.reason,
              "cannot read a state record: expected an object, found array; quarantine move failed: rename " +
                  dir.file("state/broken.json") + ": " + std::strerror(EACCES));
    EXPECT_TRUE(test::exists(dir.file("state/broken.json")));

    // Only a state folder that cannot be listed fails the load.
    fs->failOn("list", 1, EACCES);
    EXPECT_THROW(store.loadAll(Date(10)), StateFileSystemError);
}

TEST(StateStore, AFailedWriteOrRenameKeepsThePreviousStateAndLeavesNoTemporaryFile) {
    // The two faults strike at different stages: "write" while the temporary file is being filled,
    // "rename" when it is complete and about to take the target's name.
    for (const char* op : {"write", "rename"}) {
        SCOPED_TRACE(op);
        TempDir dir;
        auto fs = std::make_shared<FaultyFileSystem>();
        const StateStore store(dir.path(), fs);
        // Saved before the fault is armed, so that there is an older state to lose.
        store.save(stateOf("com.example.a", 1));
        fs->failOn(op, 1, ENOSPC);
        EXPECT_THROW(store.save(stateOf("com.example.a", 2)), StateFileSystemError);
        // Listed before loadAll runs, since a load removes stray temporary files itself and would
        // hide one left by the failed save.
        EXPECT_EQ(namesIn(dir.file("state")), std::vector<std::string>{"com.example.a.json"});
        EXPECT_EQ(store.loadAll(Date(1)).states, std::vector<JobRuntimeState>{stateOf("com.example.a", 1)});

        // The first fault is used up, so it is armed again for the heartbeat, which is written by
        // way of a temporary file too.
        fs->failOn(op, 1, ENOSPC);
        EXPECT_THROW(store.writeHeartbeat(Heartbeat(Date(1), 2, "B", 3)), StateFileSystemError);
        EXPECT_EQ(namesIn(dir.file("run")), std::vector<std::string>{});
    }
}

// A saving daemon killed at any point never leaves a half-written state file:
// the file holds the old state or the new one, and the next load cleans up.
// Each kill point is forced in a child whose file system kills it there.

class KillingFileSystem final : public StateFileSystem {
  public:
    // "midway" has a meaning for "write" alone, where half of the bytes are written first. Other
    // operations are killed before or after the whole call.
    enum class When { before, midway, after };
    KillingFileSystem(std::string op, When when) : op_(std::move(op)), when_(when) {}

    std::optional<std::string> read(const std::string& path) override { return local_.read(path); }
    std::optional<std::string> readAtMost(const std::string& path, std::size_t maxBytes) override {
        return local_.readAtMost(path, maxBytes);
    }
    // Not wrapped in around: the kill comes from calls_ below, at the write or the rename inside
    // the replacement.
    void replace(std::string_view data, const std::string& path) override { local_.replace(data, path); }
    void rename(const std::string& from, const std::string& to) override { local_.rename(from, to); }
    void append(std::string_view data, const std::string& path) override { local_.append(data, path); }
    std::optional<std::int64_t> size(const std::string& path) override { return local_.size(path); }
    void remove(const std::string& path) override { local_.remove(path); }
    std::vector<std::string> list(const std::string& directory) override { return local_.list(directory); }
    void createDirectory(const std::string& path) override {
        around("createDirectory", [&] { local_.createDirectory(path); });
    }

  private:
    // The system calls of a replacement: its write of the temporary file and
    // its rename over the target.
    class Calls final : public FileEnv {
      public:
        explicit Calls(KillingFileSystem& owner) : owner_(owner) {}
        ssize_t write(int fd, const void* buffer, std::size_t size) override {
            // SIGKILL cannot be caught, so no destructor or clean-up code runs and the half-filled
            // temporary file stays for the next load to find.
            if (owner_.op_ == "write" && owner_.when_ == When::midway) {
                // Half the bytes reach the temporary file, unsynced.
                (void)!FileEnv::write(fd, buffer, size / 2);
                ::raise(SIGKILL);
            }
            ssize_t written = 0;
            // around takes a call without a result, so the count is carried out through a captured
            // variable. The errno of a failed call is not touched on the way when no kill is due.
            owner_.around("write", [&] { written = FileEnv::write(fd, buffer, size); });
            return written;
        }
        int rename(const char* from, const char* to) override {
            int result = 0;
            owner_.around("rename", [&] { result = FileEnv::rename(from, to); });
            return result;
        }

      private:
        KillingFileSystem& owner_;
    };

    // With "before" the process dies with nothing done. With "after" the call has taken effect but
    // its caller never learns of it.
    void around(const std::string& op, const std::function<void()>& call) {
        if (op == op_ && when_ == When::before)
            ::raise(SIGKILL);
        call();
        if (op == op_ && when_ == When::after)
            ::raise(SIGKILL);
    }
    std::string op_;
    When when_;
    // Placed after op_ and when_, which it reads through its owner, and before local_, which is
    // built from it.
    Calls calls_{*this};
    LocalStateFileSystem local_{calls_};
};

TEST(StateStore, AWriterKilledAtEveryStepLeavesTheOldOrTheNewStateWhole) {
    using W = KillingFileSystem::When;
    // The kill points in the order a save reaches them. The rename is the step that makes the new
    // state visible, so only the last point leaves the new one.
    const std::pair<const char*, W> points[] = {
        {"createDirectory", W::before}, {"createDirectory", W::after}, {"write", W::before},
        {"write", W::midway},           {"write", W::after},           {"rename", W::before},
        {"rename", W::after},
    };
    for (const auto& [op, when] : points) {
        SCOPED_TRACE(std::string(op) + " " + std::to_string(static_cast<int>(when)));
        TempDir dir;
        // An undisturbed store writes state 1 first, so each kill strikes a save that replaces an
        // existing file.
        localStore(dir.path()).save(stateOf("com.example.a", 1));
        // op and when are copied by name because C++17 does not let a lambda capture structured
        // bindings directly.
        const int status = test::runInChild([&, op = op, when = when] {
            const StateStore store(dir.path(), std::make_shared<KillingFileSystem>(op, when));
            store.save(stateOf("com.example.a", 2));
            return 0;
        });
        // 137 shows that the child really died at the chosen point. A child that never reached it
        // would return 0, and the checks below would say nothing about the kill.
        EXPECT_EQ(status, 128 + SIGKILL);
        const auto report = localStore(dir.path()).loadAll(Date(1));
        // A temporary file left by the kill is rubbish to remove, not a broken state to keep, so
        // nothing may be quarantined.
        EXPECT_TRUE(report.quarantined.empty());
        ASSERT_EQ(report.states.size(), 1u);
        // Killed after the write, the temporary file is complete, yet the target still holds state
        // 1: a full temporary file is never taken up as the new state.
        const bool renamed = std::string(op) == "rename" && when == W::after;
        EXPECT_EQ(report.states[0], stateOf("com.example.a", renamed ? 2 : 1));
        EXPECT_EQ(namesIn(dir.file("state")), std::vector<std::string>{"com.example.a.json"});
    }
}

TEST(StateStore, AWriterKilledAtRandomMomentsNeverLeavesAPartialStateFile) {
    TempDir dir;
    localStore(dir.path()).save(stateOf("com.example.a", 0));
    // A fixed seed repeats the same delays on each run. The instant at which a kill lands still
    // varies with scheduling.
    std::mt19937 random(12345);
    std::int64_t newest = 0;
    for (int round = 0; round < 25; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child saves without end and leaves this block only through the kill, so it never
        // goes on to run the parent's checks.
        if (pid == 0) {
            const StateStore store = localStore(dir.path());
            // Rounds are a million apart, so the fifth save of round 3 stores 3000005. A child
            // lives only a few milliseconds and cannot reach the next round's numbers, so the
            // stored count can only rise from round to round.
            for (std::int64_t i = 1;; ++i)
                store.save(stateOf("com.example.a", round * 1'000'000 + i));
        }
        ::usleep(200 + random() % 3000);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        // kill returns before the child is surely gone. Waiting for its end makes certain that
        // nobody is still writing when the file is read.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));

        // The file always decodes whole; the load removes what the kill left.
        const auto text = LocalStateFileSystem().read(dir.file("state/com.example.a.json"));
        ASSERT_TRUE(text.has_value());
        auto parsed = json::parse(*text);
        ASSERT_TRUE(parsed.ok()) << "round " << round << ": " << *text;
        const auto report = localStore(dir.path()).loadAll(Date(1));
        ASSERT_EQ(report.states.size(), 1u);
        EXPECT_TRUE(report.quarantined.empty());
        // Equality is allowed because the child may die before its first rename. A smaller number
        // would mean that a state already saved had been lost.
        EXPECT_GE(*report.states[0].consecutiveFailures, newest);
        newest = *report.states[0].consecutiveFailures;
        EXPECT_EQ(namesIn(dir.file("state")), std::vector<std::string>{"com.example.a.json"});
    }
}

// ---------------------------------------------------------------------------
// Run records

RunRecord run(int n, std::string label = "com.example.a") {
    // All numbers follow from n, so a record that compares equal is known to be the right one. For
    // n = 4: started at 1700000004, values 4 and 40, exit status 1 and exit time 1700000005.
    return RunRecord(std::move(label), "schedule", Date(1700000000 + n), n, n * 10, false,
                     RecordedExit(ExitKind::status(n % 3), Date(1700000001 + n)));
}

TEST(StateStore, RunRecordsAppendAsLinesAndReadBackInOrder) {
    TempDir dir;
    const StateStore store = localStore(dir.path());
    // A missing runs.jsonl is no error and reads as no records and no broken lines.
    EXPECT_EQ(store.readRuns(), RunsReadResult{});
    for (int n = 0; n < 3; ++n)
        store.appendRun(run(n));
    const std::string text = test::readFile(dir.file("runs.jsonl"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    // One record is exactly one line: the line style must not contain a line feed, or the count
    // above would be higher than 3.
    EXPECT_EQ(text.substr(0, text.find('\n')), json::write(run(0).toJSON(), json::kStateLineStyle));
    EXPECT_EQ(modeOf(dir.file("runs.jsonl")), 0600u);
    // The second value is the number of broken lines.
    EXPECT_EQ(store.readRuns(), (RunsReadResult{{run(0), run(1), run(2)}, 0}));
}

TEST(StateStore, BlankLinesCountForNothingAndBrokenLinesAreCounted) {
    TempDir dir;
    const StateStore store = localStore(dir.path());
    const std::string a = json::write(run(1).toJSON(), json::kStateLineStyle);
    const std::string b = json::write(run(2).toJSON(), json::kStateLineStyle);
    // Five lines: record, blank, words, record, and the first 20 bytes of a record without a line
    // feed. The two records are read, the words and the fragment make the count of 2, and the
    // blank line is left out of both.
    test::writeFile(dir.file("runs.jsonl"), a + "\n\nplain words here\n" + b + "\n" + b.substr(0, 20));
    EXPECT_EQ(store.readRuns(), (RunsReadResult{{run(1), run(2)}, 2}));
}

// A last line without its line feed is a line cut short (a torn append, or
// one still being written): never a record, whatever it holds.
TEST(StateStore, AnUnterminatedLastLineIsNoRecord) {
    TempDir dir;
    const StateStore store = localStore(dir.path());
    const std::string a = json::write(run(1).toJSON(), json::kStateLineStyle);
    const std::string b = json::write(run(2).toJSON(), json::kStateLineStyle);
    test::writeFile(dir.file("runs.jsonl"), a + "\n" + b);
    // The text of b is complete and would parse, yet it counts as broken, because a reader cannot
    // know whether the writer had finished.
    EXPECT_EQ(store.readRuns(), (RunsReadResult{{run(1)}, 1}));
    // With its line feed the same text is a record. The extra line feed only makes a blank line,
    // which is not counted.
    test::writeFile(dir.file("runs.jsonl"), a + "\n" + b + "\n\n");
    EXPECT_EQ(store.readRuns(), (RunsReadResult{{run(1), run(2)}, 0}));
}

TEST(StateStore, RunsRotateAboveTheLimitAndKeepTheConfiguredNumber) {
    TempDir dir;
    const std::string line = json::write(run(1).toJSON(), json::kStateLineStyle) + "\n";
    // Room for two lines: the third rotates.
    const StateStore store = localStore(dir.path(), static_cast<std::int64_t>(2 * line.size()), 3);
    // Files fill in pairs: 0 and 1, then 2 and 3, and so on, each pair moved on when the next
    // record would pass the limit. After nine appends and four rotations, record 8 is in
    // runs.jsonl, 6 and 7 in .1, 4 and 5 in .2, 2 and 3 in .3. Records 0 and 1 went out with the
    // fourth rotation, as only three older files are kept. Two lines exactly fill the limit and do
    // not rotate.
    for (int n = 0; n < 9; ++n)
        store.appendRun(run(n));
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{"runs.jsonl", "runs.jsonl.1", "runs.jsonl.2", "runs.jsonl.3"}));
    EXPECT_EQ(store.readRuns().records, std::vector<RunRecord>{run(8)});  // only the current file is read
    EXPECT_EQ(StateStore(dir.path(), std::make_shared<LocalStateFileSystem>()).readRuns().records.size(), 1u);
    auto firstOf = [&](const std::string& name) {
        const std::string t = test::readFile(dir.file(name));
        return RunRecord::fromJSON(json::parse(t.substr(0, t.find('\n'))).value());
    };
    EXPECT_EQ(firstOf("runs.jsonl.1"), run(6));
    EXPECT_EQ(firstOf("runs.jsonl.2"), run(4));
    EXPECT_EQ(firstOf("runs.jsonl.3"), run(2));
}

TEST(StateStore, RotationPassesOverGapsAndALimitOfZeroRotatesEveryAppend) {
    TempDir dir;
    const StateStore store = localStore(dir.path(), 0, 3);
    // A limit below 1 is raised to 1. As every line is longer than that, any append to a file with
    // content rotates first.
    EXPECT_EQ(store.maxRunsBytes(), 1);
    // Numbers 1 and 3 are taken and 2 is free, to see how a rotation deals with the gap.
    test::writeFile(dir.file("runs.jsonl.1"), "one\n");
    test::writeFile(dir.file("runs.jsonl.3"), "three\n");
    // A line longer than the limit still goes into an empty or missing file.
    store.appendRun(run(1));
    EXPECT_EQ(test::readFile(dir.file("runs.jsonl.1")), "one\n");
    // Now runs.jsonl has content and rotates: "one" moves from .1 to .2 and the first record to
    // .1. The old .3 is dropped although the gap left room for it.
    store.appendRun(run(2));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"runs.jsonl", "runs.jsonl.1", "runs.jsonl.2"}));
    EXPECT_EQ(test::readFile(dir.file("runs.jsonl.2")), "one\n");
    EXPECT_EQ(store.readRuns().records, std::vector<RunRecord>{run(2)});
    // At least one older file is kept, whatever is asked for, so a rotation never throws away the
    // file it has just closed.
    EXPECT_EQ(localStore(dir.path(), -4, -1).rotatedRunsKept(), 1);
}

TEST(StateStore, AFailedRotationDropsTheLine) {
    TempDir dir;
    auto fs = std::make_shared<FaultyFileSystem>();
    const StateStore store(dir.path(), fs, 1, 3);
    store.appendRun(run(1));
    // runs.jsonl is the only file so far, so the first rename of the rotation is its move to
    // runs.jsonl.1.
    fs->failOn("rename", 1, EXDEV);
    EXPECT_THROW(store.appendRun(run(2)), StateFileSystemError);
    // The new line is not added to the old file instead, which would let the file grow past its
    // limit. The caller learns of the loss from the exception.
    EXPECT_EQ(store.readRuns().records, std::vector<RunRecord>{run(1)});
    // The fault is used up, so this append completes the rotation that failed before. Record 2 is
    // in neither file.
    store.appendRun(run(3));
    EXPECT_EQ(store.readRuns().records, std::vector<RunRecord>{run(3)});
    EXPECT_EQ(test::readFile(dir.file("runs.jsonl.1")),
              json::write(run(1).toJSON(), json::kStateLineStyle) + "\n");
}

// ---------------------------------------------------------------------------
// Heartbeat

TEST(StateStore, HeartbeatRoundTripsAndDamageReadsAsNone) {
    TempDir dir;
    const StateStore store = localStore(dir.path());
    // No heartbeat file is an ordinary answer, not an error.
    EXPECT_EQ(store.readHeartbeat(), std::nullopt);
    const Heartbeat hb(Date(1700000000.75), 555, "BOOT", 12);
    store.writeHeartbeat(hb);
    EXPECT_EQ(store.readHeartbeat(), hb);
    EXPECT_EQ(modeOf(dir.file("run")), 0700u);
    EXPECT_EQ(modeOf(dir.file("run/heartbeat.json")), 0600u);
    EXPECT_EQ(namesIn(dir.file("run")), std::vector<std::string>{"heartbeat.json"});
    // Four kinds of damage: an object without its fields, an empty file, text cut short, and valid
    // JSON of the wrong type. Each reads as no heartbeat and none may throw, so a damaged file
    // looks to the caller just like a missing one.
    for (const char* damaged : {"{}", "", "{\"at\":1", "[1]"}) {
        test::writeFile(dir.file("run/heartbeat.json"), damaged);
        EXPECT_EQ(store.readHeartbeat(), std::nullopt) << damaged;
    }
}

}  // namespace
}  // namespace marnow
