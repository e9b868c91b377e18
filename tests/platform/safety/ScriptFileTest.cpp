#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MarnowPlatform/safety/ScriptFile.hpp"
#include "core/safety/TrustedChecker.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {

void PrintTo(const SaveRefusal& refusal, std::ostream* os) {
    *os << refusal.message();
}

namespace {

int sh(const std::string& command) {
    return std::system(command.c_str());
}  // NOLINT(concurrency-mt-unsafe)

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string xattr(const std::string& path, const char* name) {
    char buffer[512];
    const ssize_t n = ::lgetxattr(path.c_str(), name, buffer, sizeof buffer);
    return n < 0 ? std::string("(none)") : std::string(buffer, static_cast<std::size_t>(n));
}

const ScriptInterpreter kBash{"/bin/bash", ScriptKind::bash};
const ScriptInterpreter kPython{"python3", ScriptKind::python};
const ScriptInterpreter kNode{"node", ScriptKind::node};

// The home folder is a private temporary folder; the script lives in
// home/proj.
class ScriptFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(proj.c_str(), 0755), 0);
        test::writeFile(script, "echo old\n", 0750);
        const char* previous = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
        previousTmpdir = previous == nullptr ? std::nullopt : std::optional<std::string>(previous);
        // The check's folders go here, so a test sees whether any is left.
        ::setenv("TMPDIR", tmp.path().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    }
    void TearDown() override {
        if (previousTmpdir) {
            ::setenv("TMPDIR", previousTmpdir->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
        } else {
            ::unsetenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
        }
    }
    std::optional<std::string> previousTmpdir;
    ScriptFile file(ScriptFile::Hook beforeRename = {}, double timeout = 10.0,
                    std::map<ScriptKind, std::vector<std::string>> checkers = TrustedChecker::candidates(),
                    ScriptFile::Trusts trusts = TrustedChecker::accepts) const {
        return ScriptFile(ScriptPolicy(home.path(), {home.file("support")}), timeout,
                          ScriptFile::defaultGitCandidates(), std::move(checkers), std::move(trusts),
                          std::move(beforeRename));
    }
    template <class T>
    static T none() {
        if constexpr (std::is_same_v<T, ScriptFile::Failure::Refused>) {
            return T{SaveRefusal::notNormalized("(no such failure)")};
        } else {
            return T{};
        }
    }
    template <class T>
    static T failureOf(const std::function<void()>& body) {
        try {
            body();
        } catch (const ScriptFile::Failure& failure) {
            if (const T* found = failure.as<T>()) {
                return *found;
            }
            ADD_FAILURE() << "another failure: " << failure.what();
            return none<T>();
        }
        ADD_FAILURE() << "no failure";
        return none<T>();
    }

    test::TempDir home;
    test::TempDir tmp;
    std::string proj = home.file("proj");
    std::string script = home.file("proj/run.sh");
};

TEST_F(ScriptFileTest, SavesAtomicallyKeepingModeGroupXattrsAndACL) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "needs root to change the script's owner and group";
    }
    ASSERT_EQ(::lsetxattr(script.c_str(), "user.origin", "kept", 4, 0), 0);
    ASSERT_EQ(sh("setfacl -m u:1234:r " + script), 0);
    ASSERT_EQ(::chown(script.c_str(), 0, 50), 0);
    const std::string aclBefore = xattr(script, "system.posix_acl_access");
    const ScriptFile f = file();
    const ScriptFile::Snapshot read = f.read(script);
    EXPECT_EQ(read.text, "echo old\n");
    EXPECT_EQ(read.mode, 0750);

    const ScriptFile::SaveResult saved = f.save("echo new\n", script, read.identity, kBash);
    EXPECT_EQ(test::readFile(script), "echo new\n");
    EXPECT_NE(saved.identity.inode, read.identity.inode) << "replaced by a new file, not written in place";
    EXPECT_EQ(saved.identity.sha256, f.read(script).identity.sha256);
    EXPECT_TRUE(saved.check.as<ScriptFile::CheckResult::Passed>());
    struct stat st {};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750U);
    EXPECT_EQ(st.st_gid, 50U);
    EXPECT_EQ(xattr(script, "user.origin"), "kept");
    EXPECT_EQ(xattr(script, "system.posix_acl_access"), aclBefore);
    EXPECT_EQ(entries(proj), (std::vector<std::string>{"run.sh"}));
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{}) << "the check's folder is removed";

    // The identity of the save is the baseline of the next one; the hash is
    // carried, not compared.
    FileIdentity next = saved.identity;
    next.sha256 = "other";
    EXPECT_NO_THROW(f.save("echo again\n", script, next, kBash));
}

TEST_F(ScriptFileTest, RefusesAFileThatChangedSinceItWasReadOrWhileSaving) {
    const ScriptFile f = file();
    const ScriptFile::Snapshot read = f.read(script);
    test::writeFile(script + ".other", "echo bad\n", 0750);
    ASSERT_EQ(::rename((script + ".other").c_str(), script.c_str()), 0);
    EXPECT_EQ(
        failureOf<ScriptFile::Failure::Changed>([&] { f.save("x\n", script, read.identity, kBash); }).message,
        script +
            " changed since it was read (another program or a second editor wrote it); nothing was written");
    EXPECT_EQ(test::readFile(script), "echo bad\n");

    const ScriptFile::Snapshot fresh = f.read(script);
    const ScriptFile racing = file([&] { test::writeFile(script, "echo racer!\n", 0750); });
    EXPECT_EQ(failureOf<ScriptFile::Failure::Changed>([&] {
                  racing.save("x\n", script, fresh.identity, kBash);
              }).message,
              script + " changed while it was being saved; nothing was written");
    EXPECT_EQ(test::readFile(script), "echo racer!\n");
    const ScriptFile::Snapshot again = f.read(script);
    const ScriptFile removing = file([&] { ::unlink(script.c_str()); });
    EXPECT_EQ(failureOf<ScriptFile::Failure::Changed>([&] {
                  removing.save("x\n", script, again.identity, kBash);
              }).message,
              script + " was removed while you edited it; nothing was written");
    EXPECT_EQ(entries(proj), std::vector<std::string>{}) << "no temporary copy is left";
}

TEST_F(ScriptFileTest, NeverWritesThroughALinkOrIntoAFolderOthersCanChange) {
    const ScriptFile f = file();
    const FileIdentity identity = f.read(script).identity;
    // The script's folder reached through a link.
    ASSERT_EQ(::symlink(proj.c_str(), home.file("alias").c_str()), 0);
    EXPECT_EQ(failureOf<ScriptFile::Failure::Refused>([&] {
                  f.save("x\n", home.file("alias/run.sh"), identity, kBash);
              }).refusal,
              SaveRefusal::unsafeFolder(home.file("alias"), "is a symlink; save through its real path"));
    // A link pointing at a protected place reports that place's refusal.
    ASSERT_EQ(::mkdir(home.file(".ssh").c_str(), 0700), 0);
    test::writeFile(home.file(".ssh/run.sh"), "x", 0600);
    ASSERT_EQ(::symlink(home.file(".ssh").c_str(), home.file("keys").c_str()), 0);
    EXPECT_EQ(failureOf<ScriptFile::Failure::Refused>([&] {
                  f.save("x\n", home.file("keys/run.sh"), identity, kBash);
              }).refusal,
              SaveRefusal::outsideOwnerDirs(home.file(".ssh/run.sh")));
    // The script itself a link.
    ASSERT_EQ(::symlink(script.c_str(), home.file("proj/link.sh").c_str()), 0);
    EXPECT_EQ(failureOf<ScriptFile::Failure::Symlink>([&] { f.read(home.file("proj/link.sh")); }).target,
              script);
    EXPECT_EQ(failureOf<ScriptFile::Failure::Symlink>([&] {
                  f.save("x\n", home.file("proj/link.sh"), identity, kBash);
              }).target,
              script);
    EXPECT_EQ(test::readFile(script), "echo old\n");

    struct Case {
        const char* what;
        std::string breakIt;
        std::string fixIt;
        SaveRefusal refusal;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"group-writable folder", "chmod 0775 " + proj, "chmod 0755 " + proj,
         SaveRefusal::unsafeFolder(proj, "is writable by group or others; run chmod go-w " + proj)},
        {"folder of another user", "chown 65534 " + proj, "chown 0 " + proj,
         SaveRefusal::unsafeFolder(proj,
                                   "is not owned by you; save a script that lives in a folder of your own"),
         true},
        // A named entry's write shows in the group bits (the mask), which
        // are judged first.
        {"ACL entry for another user", "setfacl -m u:1234:rwx " + proj, "setfacl -b " + proj,
         SaveRefusal::unsafeFolder(proj, "is writable by group or others; run chmod go-w " + proj)},
        {"default ACL entry for a group", "setfacl -d -m g:0:rwx " + proj, "setfacl -b " + proj,
         SaveRefusal::unsafeFolder(
             proj, "has an ACL entry that lets another user write, add or delete; run setfacl -b " + proj)},
        {"hard link", "ln " + script + " " + home.file("second"), "rm " + home.file("second"),
         SaveRefusal::hardLinked(2)},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !test::runningAsRoot()) {
            continue;
        }
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sh(c.breakIt), 0);
        const FileIdentity now = f.read(script).identity;
        EXPECT_EQ(failureOf<ScriptFile::Failure::Refused>([&] { f.save("x\n", script, now, kBash); }).refusal,
                  c.refusal);
        ASSERT_EQ(sh(c.fixIt), 0);
    }
    // An ACL entry for the user's own account is no refusal.
    ASSERT_EQ(sh("setfacl -m u:" + std::to_string(::getuid()) + ":rwx " + proj + " && chmod g-w " + proj), 0);
    EXPECT_NO_THROW(f.save("echo ok\n", script, f.read(script).identity, kBash));

    // The file of another user, once the change check passed.
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "needs root to give the folder and the script to another user; the other cases ran";
    }
    ASSERT_EQ(::chown(script.c_str(), test::kNobodyUid, 0), 0);
    EXPECT_EQ(failureOf<ScriptFile::Failure::IO>([&] {
                  f.save("x\n", script, f.read(script).identity, kBash);
              }).message,
              script + " is not owned by you; nothing was written");
}

TEST_F(ScriptFileTest, ReadingLimitsAndOddFiles) {
    const ScriptFile f = file();
    test::writeFile(home.file("proj/big"), std::string(ScriptFile::maxBytes, 'a'));
    EXPECT_EQ(f.read(home.file("proj/big")).text.size(), static_cast<std::size_t>(ScriptFile::maxBytes));
    test::writeFile(home.file("proj/big"), std::string(ScriptFile::maxBytes + 1, 'a'));
    EXPECT_EQ(failureOf<ScriptFile::Failure::TooLarge>([&] { f.read(home.file("proj/big")); }).bytes,
              ScriptFile::maxBytes + 1);
    test::writeFile(home.file("proj/bad"), "a\xff");
    failureOf<ScriptFile::Failure::NotUTF8>([&] { f.read(home.file("proj/bad")); });
    ASSERT_EQ(::mkfifo(home.file("proj/fifo").c_str(), 0600), 0);
    EXPECT_EQ(failureOf<ScriptFile::Failure::NotRegular>([&] { f.read(home.file("proj/fifo")); }).path,
              home.file("proj/fifo"));
    ASSERT_EQ(::symlink("/nonexistent/target", home.file("proj/dangling").c_str()), 0);
    EXPECT_EQ(failureOf<ScriptFile::Failure::Symlink>([&] { f.read(home.file("proj/dangling")); }).target,
              "/nonexistent/target");
    EXPECT_EQ(f.symlinkTarget(script), std::nullopt);
    EXPECT_EQ(failureOf<ScriptFile::Failure::NotFound>([&] { f.symlinkTarget(home.file("none")); }).path,
              home.file("none"));
}

TEST_F(ScriptFileTest, SyntaxChecksRunTheTrustedCheckerAndReportItsMessage) {
    const ScriptFile f = file();
    const FileIdentity identity = f.read(script).identity;
    const std::string line = failureOf<ScriptFile::Failure::SyntaxError>([&] {
                                 f.save("if true; then\n", script, identity, kBash);
                             }).line;
    EXPECT_EQ(line.rfind(script + ": line ", 0), 0U) << line;

    EXPECT_EQ(test::readFile(script), "echo old\n");
    EXPECT_EQ(entries(proj), (std::vector<std::string>{"run.sh"}));
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});

    // Python through Debian's python3.11, its cache kept out of the script's
    // folder.
    EXPECT_EQ(f.checkSyntax("print(1)\n", kPython, "/u/x.py"),
              ScriptFile::CheckResult::passed("/usr/bin/python3.11"));
    EXPECT_EQ(failureOf<ScriptFile::Failure::SyntaxError>([&] {
                  f.checkSyntax("def f(:\n", kPython, "/u/x.py");
              }).line,
              "/u/x.py: line 1: SyntaxError: invalid syntax");
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});

    EXPECT_EQ(f.checkSyntax("x", kNode, "/u/x.js"),
              ScriptFile::CheckResult::notChecked(
                  "there is no syntax check for node; the text was saved unchecked"));
    const ScriptFile missing =
        file({}, 10.0, {{ScriptKind::python, {"/nonexistent/python3.15", "/usr/bin/python3.12"}}});
    EXPECT_EQ(missing.checkSyntax("x", kPython, "/u/x.py"),
              ScriptFile::CheckResult::notChecked(
                  "no trusted syntax checker for python is installed (looked for "
                  "/nonexistent/python3.15, /usr/bin/python3.12); the text was saved "
                  "unchecked"));
    // A candidate that links to an untrusted place is skipped for the next.
    ASSERT_EQ(::symlink("/usr/bin/dash", home.file("bash").c_str()), 0);
    const ScriptFile skipping = file({}, 10.0, {{ScriptKind::bash, {home.file("bash"), "/bin/bash"}}});
    EXPECT_EQ(skipping.checkSyntax("true\n", kBash, "/u/x.sh"),
              ScriptFile::CheckResult::passed("/usr/bin/bash"));
}

TEST_F(ScriptFileTest, AHangingCheckerIsStoppedAtTheLimit) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "a trusted checker lives in a root-owned folder, which needs root to make";
    }
    test::RootOwnedScratch scratch;
    const std::string hang = scratch.file("checker");
    test::writeFile(hang, "#!/bin/sh\nexec sleep 100\n", 0755);
    const ScriptFile f =
        file({}, 0.2, {{ScriptKind::sh, {hang}}}, [](ScriptKind, const std::string&) { return true; });
    EXPECT_EQ(failureOf<ScriptFile::Failure::CheckUnavailable>([&] {
                  f.checkSyntax("true\n", ScriptInterpreter{"sh", ScriptKind::sh}, "/u/x.sh");
              }).message,
              "the syntax check timed out after 1 s; nothing was written");
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
}

TEST_F(ScriptFileTest, RepositoryLine) {
    const ScriptFile f = file();
    EXPECT_EQ(f.repoInfo(script), ScriptFile::RepoInfo(ScriptFile::RepoInfo::NotInRepo{}));
    EXPECT_EQ(f.repoInfo(home.file("gone/x.sh")),
              ScriptFile::RepoInfo(
                  ScriptFile::RepoInfo::Unavailable{"the folder " + home.file("gone") + " does not exist"}));
    const ScriptFile noGit(ScriptPolicy(home.path(), {}), 10.0, {"/nonexistent/git", "/opt/none/git"}, {},
                           TrustedChecker::accepts);
    EXPECT_EQ(noGit.repoInfo(script), ScriptFile::RepoInfo(ScriptFile::RepoInfo::Unavailable{
                                          "git was not found (looked in /nonexistent/git, /opt/none/git)"}));

    ASSERT_EQ(sh("cd " + proj +
                 " && git init -q -b main . && git -c user.email=a@b -c user.name=a commit -q "
                 "--allow-empty -m init && printf 'cat >/tmp/marnow-hook-ran' > .git/hooks/pre-commit"),
              0);
    // Also with a git that has no --attr-source (2.39 on Debian 12).
    EXPECT_EQ(f.repoInfo(script),
              ScriptFile::RepoInfo(ScriptFile::RepoInfo::Repo{proj, "main", false, true}));

    // A committed script whose work-tree attributes select a configured
    // filter: the driver is switched off, so its command never runs, even
    // where git cannot take attributes from the empty tree.
    const std::string ran = home.file("filter-ran");
    ASSERT_EQ(
        sh("cd " + proj +
           " && echo '* filter=evil' > .gitattributes && git add -A && git -c user.email=a@b " +
           "-c user.name=a commit -q -m two && git config filter.evil.clean 'touch " + ran +
           "; cat' && git config filter.evil.process 'touch " + ran + "' && touch -d '+1 minute' run.sh"),
        0);
    EXPECT_EQ(f.repoInfo(script),
              ScriptFile::RepoInfo(ScriptFile::RepoInfo::Repo{proj, "main", false, false}));
    test::writeFile(script, "echo new\n", 0750);
    EXPECT_EQ(f.repoInfo(script), ScriptFile::RepoInfo(ScriptFile::RepoInfo::Repo{proj, "main", true, true}));
    EXPECT_NE(::access(ran.c_str(), F_OK), 0);
    ASSERT_EQ(sh("cd " + proj + " && git config --remove-section filter.evil"), 0);
    test::writeFile(proj + "/.git/info/attributes", "x");
    EXPECT_EQ(f.repoInfo(script), ScriptFile::RepoInfo(ScriptFile::RepoInfo::Unavailable{
                                      "the repository has a non-empty info/attributes, which could name "
                                      "filters; git was not run on it"}));
    test::writeFile(proj + "/.git/info/attributes", "");
    ASSERT_EQ(sh("cd " + proj + " && git config filter.clean x"), 0);
    EXPECT_EQ(f.repoInfo(script), ScriptFile::RepoInfo(ScriptFile::RepoInfo::Unavailable{
                                      "the repository defines a filter driver that cannot be switched off "
                                      "safely; git status was not run "
                                      "on it"}));
}

TEST(ScriptFileGit, FilterDriversAndHardenedEnvironment) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(
        ScriptFile::filterDriverNames(std::string("filter.lfs.clean\ngit-lfs clean\0filter.lfs.smudge\nx\0"
                                                  "filter.a.b.required\ntrue\0",
                                                  64)),
        (Names{"lfs", "a.b"}));
    EXPECT_EQ(ScriptFile::filterDriverNames(std::string("filter.clean\nx\0", 15)), std::nullopt);
    std::string many;
    for (int i = 0; i < 65; ++i) {
        many += "filter.f" + std::to_string(i) + ".clean\nx" + std::string(1, '\0');
    }
    EXPECT_EQ(ScriptFile::filterDriverNames(many), std::nullopt);

    const auto env = ScriptFile::hardenedGitEnvironment({"lfs"});
    EXPECT_EQ(env.at("GIT_CONFIG_COUNT"), "8");
    EXPECT_EQ(env.at("GIT_CONFIG_KEY_1"), "core.hooksPath");
    EXPECT_EQ(env.at("GIT_CONFIG_KEY_4"), "filter.lfs.clean");
    EXPECT_EQ(env.at("GIT_CONFIG_VALUE_4"), "");
    EXPECT_EQ(env.at("GIT_CONFIG_KEY_7"), "filter.lfs.required");
    EXPECT_EQ(env.at("GIT_CONFIG_VALUE_7"), "false");
}

}  // namespace
}  // namespace marnow
