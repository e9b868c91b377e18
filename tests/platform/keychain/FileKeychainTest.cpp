/*
 * Exercises a file-backed keychain on real files: creating it, adding, finding and removing items,
 * locking it, refusing files of the wrong owner, mode or form, and writing from several processes
 * at once. Each test starts with no keychain folder and calls create itself. Attributes and
 * secrets take separate routes: copyItem returns the label and access list without the data, while
 * copyData returns the data only to a caller path that the access list names, and only while the
 * keychain is unlocked.
 */
#include "MarnowPlatform/linux/FileKeychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

class FileKeychainTest : public ::testing::Test {
  protected:
    FileKeychainTest()
        : folder_(home_.file("Keychains")), keychain_(folder_ + "/login.keychain-db", ::geteuid()) {}

    // Service, label and data are fixed, so two items differ only by account, and the same account
    // twice is a duplicate. The default access list names one program, which the tests then pass
    // as the caller.
    GenericPasswordItem item(std::string account, std::vector<std::string> trusted = {"/opt/marnowd"}) const {
        return {"svc", std::move(account), "label", "s3cr3t-value",
                KeychainAccess::trusting("label", trusted)};
    }

    // The order of these members matters: the folder's path is built from home_, and the
    // keychain's path from folder_.
    test::TempDir home_;
    std::string folder_;
    FileKeychain keychain_;
};

TEST_F(FileKeychainTest, CreatesAPrivateKeychainAndKeepsItsItems) {
    GenericPasswordItem none;
    // The fixture only builds paths, so nothing is on disk before create.
    EXPECT_EQ(keychain_.copyItem("svc", "a", none), KeychainStatus::noSuchKeychain);
    ASSERT_EQ(keychain_.create(), KeychainStatus::success);
    ASSERT_EQ(keychain_.create(), KeychainStatus::success);  // an existing keychain is kept
    struct stat info {};
    ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits along with the permissions and drops the file
    // type, so the mode has to match exactly.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(keychain_.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(keychain_.isUnlocked());

    ASSERT_EQ(keychain_.add(item("a")), KeychainStatus::success);
    // A second add is refused rather than overwriting the first item.
    EXPECT_EQ(keychain_.add(item("a")), KeychainStatus::duplicateItem);
    GenericPasswordItem found;
    ASSERT_EQ(keychain_.copyItem("svc", "a", found), KeychainStatus::success);
    EXPECT_EQ(found.label, "label");
    EXPECT_EQ(found.data, "") << "a lookup of attributes gives no data";
    EXPECT_EQ(found.access, KeychainAccess::trusting("label", {"/opt/marnowd"}));

    std::string data;
    EXPECT_EQ(keychain_.copyData("svc", "a", std::string("/opt/marnowd"), data), KeychainStatus::success);
    EXPECT_EQ(data, "s3cr3t-value");
    // Service and account must both match: here the account is wrong, in the next check the
    // service.
    EXPECT_EQ(keychain_.copyData("svc", "b", std::string("/opt/marnowd"), data),
              KeychainStatus::itemNotFound);
    EXPECT_EQ(keychain_.copyData("other", "a", std::string("/opt/marnowd"), data),
              KeychainStatus::itemNotFound);

    EXPECT_EQ(keychain_.remove("svc", "a"), KeychainStatus::success);
    EXPECT_EQ(keychain_.remove("svc", "a"), KeychainStatus::itemNotFound);
    EXPECT_EQ(keychain_.copyItem("svc", "a", found), KeychainStatus::itemNotFound);
}

TEST_F(FileKeychainTest, DataGoesOnlyToTrustedCallersOfAnUnlockedKeychain) {
    ASSERT_EQ(keychain_.create(), KeychainStatus::success);
    ASSERT_EQ(keychain_.add(item("a")), KeychainStatus::success);
    std::string data;
    std::string problem;
    EXPECT_EQ(keychain_.copyData("svc", "a", std::string("/opt/other"), data, &problem),
              KeychainStatus::interactionNotAllowed);
    EXPECT_EQ(problem, "the item's access list does not trust /opt/other");
    // A caller whose path is unknown is refused just like one that is not on the list.
    EXPECT_EQ(keychain_.copyData("svc", "a", std::nullopt, data), KeychainStatus::interactionNotAllowed);
    EXPECT_EQ(data, "");

    ASSERT_EQ(keychain_.setLocked(true), KeychainStatus::success);
    EXPECT_FALSE(keychain_.isUnlocked());
    EXPECT_EQ(keychain_.copyData("svc", "a", std::string("/opt/marnowd"), data),
              KeychainStatus::interactionNotAllowed);
    // The lock stops changes as well as reads. That the item can be read after unlocking shows
    // that the refused remove left it in place.
    EXPECT_EQ(keychain_.add(item("b")), KeychainStatus::interactionNotAllowed);
    EXPECT_EQ(keychain_.remove("svc", "a"), KeychainStatus::interactionNotAllowed);
    ASSERT_EQ(keychain_.setLocked(false), KeychainStatus::success);
    EXPECT_EQ(keychain_.copyData("svc", "a", std::string("/opt/marnowd"), data), KeychainStatus::success);
}

TEST_F(FileKeychainTest, RefusesAKeychainWithTheWrongOwnerModeOrForm) {
    const std::string path = keychain_.path();
    const std::string elsewhere = home_.file("elsewhere");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        OSStatus status;
        std::string problem;
    };
    // The arrange steps run later, in the loop, each on a freshly made keychain holding one item.
    // Each step spoils one thing, so the expected problem text can name exactly that.
    const Case cases[] = {
        {"file readable by group", [&] { ::chmod(path.c_str(), 0640); }, KeychainStatus::invalidKeychain,
         path + " is open to group or other; fix it with chmod 600"},
        {"folder open to others", [&] { ::chmod(folder_.c_str(), 0755); }, KeychainStatus::invalidKeychain,
         folder_ + " is open to group or other; fix it with chmod 700"},
        {"file owned by another user", [&] { ASSERT_EQ(::chown(path.c_str(), test::kNobodyUid, 0), 0); },
         KeychainStatus::invalidKeychain,
         path + " is owned by uid 65534, not " + std::to_string(::geteuid())},
        {"folder owned by another user", [&] { ASSERT_EQ(::chown(folder_.c_str(), test::kNobodyUid, 0), 0); },
         KeychainStatus::invalidKeychain,
         folder_ + " is owned by uid 65534, not " + std::to_string(::geteuid())},
        {"file is a symbolic link",
         [&] {
             // Moved, not rewritten: the link leads to a perfectly good keychain, so the link
             // itself is the only ground for refusal.
             ASSERT_EQ(::rename(path.c_str(), elsewhere.c_str()), 0);
             ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
         },
         KeychainStatus::invalidKeychain, path + " is a symbolic link"},
        {"folder is a symbolic link",
         [&] {
             ASSERT_EQ(::rename(folder_.c_str(), elsewhere.c_str()), 0);
             ASSERT_EQ(::symlink(elsewhere.c_str(), folder_.c_str()), 0);
         },
         KeychainStatus::invalidKeychain, folder_ + " is not a real folder (a symbolic link or a file)"},
        {"not a keychain", [&] { test::writeFile(path, "{}", 0600); }, KeychainStatus::invalidKeychain,
         path + " is not a keychain: not a keychain of format marnow-keychain/v1"},
        {"file missing", [&] { ::unlink(path.c_str()); }, KeychainStatus::noSuchKeychain,
         path + " does not exist"},
    };
    for (const auto& c : cases) {
        // Giving a file to another user needs root. These cases are picked by the words in their
        // names, so renaming one would end its skip for ordinary users.
        if (std::string(c.name).find("owned by another") != std::string::npos && !test::runningAsRoot()) {
            continue;
        }
        // Undoes the case before: its folder may have another mode or owner or be a link, and the
        // link cases leave a keychain at elsewhere that would block the next rename.
        test::removeTree(folder_);
        test::removeTree(elsewhere);
        ASSERT_EQ(keychain_.create(), KeychainStatus::success);
        ASSERT_EQ(keychain_.add(item("a")), KeychainStatus::success);
        c.arrange();
        std::string data;
        std::string problem;
        EXPECT_EQ(keychain_.copyData("svc", "a", std::string("/opt/marnowd"), data, &problem), c.status)
            << c.name;
        EXPECT_EQ(problem, c.problem) << c.name;
        EXPECT_EQ(data, "") << c.name;
        // Also holds for the missing file: add reports noSuchKeychain and does not create a
        // keychain on its own.
        EXPECT_EQ(keychain_.add(item("b")), c.status)
            << c.name << ": nothing is written to a refused keychain";
        EXPECT_FALSE(keychain_.isUnlocked()) << c.name;
    }
}

TEST_F(FileKeychainTest, ConcurrentWritersInSeveralProcessesLoseNoItem) {
    ASSERT_EQ(keychain_.create(), KeychainStatus::success);
    constexpr int kWriters = 6;
    constexpr int kItemsEach = 5;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child reports its number of failed adds, 0 to 5, as its exit code. It leaves
            // through _exit, so that no destructor or exit handler of the copied test program runs
            // in it.
            int failures = 0;
            for (int i = 0; i < kItemsEach; ++i) {
                failures +=
                    keychain_.add(item("w" + std::to_string(w) + "-" + std::to_string(i))) != 0 ? 1 : 0;
            }
            ::_exit(failures);
        }
        children.push_back(pid);
    }
    // Every writer has to be finished before the file is read, or the count below would be taken
    // too early.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    KeychainContent content;
    ASSERT_EQ(keychain_.read(content), KeychainStatus::success);
    // All names are distinct, from w0-0 to w5-4, so 6 * 5 = 30 items must be there. A writer that
    // saved over another's change would leave fewer.
    EXPECT_EQ(content.items.size(), static_cast<std::size_t>(kWriters * kItemsEach));
}

}  // namespace
}  // namespace marnow
