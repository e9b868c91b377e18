/*
 * Checks the rule that refuses a launch when someone other than root or the job's user could
 * change what will run. An in-memory tree of file facts stands in for the disk and logs each
 * lookup, so the tests can check both the verdict and which paths were read. Single paths are
 * judged first; then whole target lists go through the fixed order of unresolved names, listed
 * paths from the root down, and entry folders under a stricter rule. The first finding ends the
 * search, and its message text is compared word for word.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/safety/LaunchPermissionPolicy.hpp"

namespace marnow {
namespace {

// The file type is ORed with the permission bits into one mode value, as in st_mode, because the
// verdict depends on both.
constexpr std::uint32_t kDir = FileModeBits::directory;
constexpr std::uint32_t kFile = FileModeBits::regular;
constexpr std::uint32_t kLink = FileModeBits::symlink;
// The user the job runs as in most cases; 502 serves as the foreign owner.
constexpr std::uint32_t kJob = 501;

// A file system of facts; records every lstat call.
struct FakeTree {
    // A path absent from this map counts as not existing.
    std::map<std::string, FileFacts> facts;
    std::vector<std::string> calls;

    void add(const std::string& path, std::uint32_t mode, std::uint32_t uid,
             std::optional<std::string> acl = std::nullopt) {
        // Assignment replaces an earlier entry, so a test can start from safeRoot and then loosen
        // one folder.
        facts[path] = FileFacts{mode, uid, std::move(acl)};
    }

    LstatFunction lstat() {
        // The function keeps a pointer to this tree, so the tree must outlive it and must not be
        // moved while it is in use.
        return [this](const std::string& path) -> std::optional<FileFacts> {
            // Logged before the lookup, so questions about missing paths are counted as well.
            calls.push_back(path);
            const auto found = facts.find(path);
            if (found == facts.end()) {
                return std::nullopt;
            }
            return found->second;
        };
    }

    int callsFor(const std::string& path) const {
        int count = 0;
        for (const std::string& call : calls) {
            count += call == path ? 1 : 0;
        }
        return count;
    }
};

// "/", "/opt", "/opt/tools" owned by root and safe.
FakeTree safeRoot() {
    // The tests add their own targets below these folders, so a finding comes from what the test
    // added or changed and not from the folders above.
    FakeTree tree;
    tree.add("/", kDir | 0755, 0);
    tree.add("/opt", kDir | 0755, 0);
    tree.add("/opt/tools", kDir | 0755, 0);
    return tree;
}

TEST(AncestorChain, RootDownWithEmptyPiecesDropped) {
    // Each entry is one piece longer than the one before. Doubled and trailing slashes vanish, but
    // "." and ".." are kept as pieces: resolving ".." as text could give the wrong folder when the
    // piece before it is a link.
    EXPECT_EQ(ancestorChain("//a/b/"), (std::vector<std::string>{"/", "/a", "/a/b"}));
    EXPECT_EQ(ancestorChain("/"), (std::vector<std::string>{"/"}));
    EXPECT_EQ(ancestorChain("/a/./../b"),
              (std::vector<std::string>{"/", "/a", "/a/.", "/a/./..", "/a/./../b"}));
}

TEST(LaunchPermissionPolicyPathRule, FirstMatchingRuleDecides) {
    struct Case {
        const char* name;
        std::uint32_t mode;
        std::uint32_t uid;
        const char* acl;  // nullptr: no foreign write entry
        bool strict;
        std::uint32_t jobUid;
        const char* why;  // nullptr: no finding
    };
    // The rows pin the order of the rules: owner, then ACL, then write by others, then write by
    // the group. Mode 0777 with uid 502 is therefore reported for its owner, and 0666 as
    // other-writable although the group may write too. Root and the job's user are accepted
    // owners, which leaves root alone when the job uid is 0. The sticky bit excuses a folder in
    // the lenient mode, where users can't replace each other's entries, but not in the strict
    // mode, where adding a new file is already harmful.
    const Case cases[] = {
        {"own file, no write for others", kFile | 0755, kJob, nullptr, false, kJob, nullptr},
        {"root file", kFile | 0755, 0, nullptr, false, kJob, nullptr},
        {"foreign owner although private", kFile | 0600, 502, nullptr, false, kJob, "owned by uid 502"},
        {"owner beats write bits and ACL", kFile | 0777, 502, "allow user uid 9 write", false, kJob,
         "owned by uid 502"},
        {"root job wants root everywhere", kFile | 0755, 501, nullptr, false, 0, "owned by uid 501"},
        {"root group write", kFile | 0664, 0, nullptr, false, kJob, "group-writable"},
        {"other write reported before group write", kFile | 0666, kJob, nullptr, false, kJob,
         "other-writable"},
        {"ACL before mode bits", kFile | 0666, kJob, "allow user uid 9 write", false, kJob,
         "has an ACL that lets another principal write (allow user uid 9 write)"},
        {"link judged by owner only", kLink | 0777, kJob, nullptr, true, kJob, nullptr},
        {"foreign link", kLink | 0777, 502, nullptr, false, kJob, "owned by uid 502"},
        {"sticky folder above a target", kDir | 01777, 0, nullptr, false, kJob, nullptr},
        {"sticky folder as entry folder", kDir | 01777, 0, nullptr, true, kJob, "other-writable"},
        {"sticky bit on a file exempts nothing", kFile | 01777, 0, nullptr, false, kJob, "other-writable"},
        {"set-id bits alone are fine", kFile | 06755, 0, nullptr, false, kJob, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No ACL text means no foreign write entry was found; it is filled in just for the rows
        // that name one.
        FileFacts facts{c.mode, c.uid, std::nullopt};
        if (c.acl != nullptr) {
            facts.foreignWriteACL = c.acl;
        }
        const auto problem = LaunchPermissionPolicy{c.jobUid}.judgePath("/p", facts, c.strict);
        // ASSERT leaves the test on a mismatch, so c.why is not null when it is compared below.
        ASSERT_EQ(problem.has_value(), c.why != nullptr);
        if (problem) {
            EXPECT_EQ(problem->why, c.why);
            // The finding carries the permission bits without the file type: kDir | 01777 is
            // reported as 01777.
            EXPECT_EQ(problem->mode, c.mode & 07777);
            EXPECT_EQ(problem->uid, c.uid);
            EXPECT_FALSE(problem->unverifiable);
        }
    }
}

TEST(LaunchPermissionPolicyFirstProblem, UnresolvedRefusesBeforeAnythingIsRead) {
    FakeTree tree = safeRoot();
    tree.add("/opt/tools/run", kFile | 0777, 502);
    // The three lists are paths, unresolved names and entry folders. The path given here is owned
    // by 502 and would be a finding of its own, so the test shows that the unresolved list is
    // looked at first.
    const LaunchTargets targets{{"/opt/tools/run"}, {"env options", "python3"}, {}};
    const auto problem = LaunchPermissionPolicy{kJob}.firstProblem(targets, tree.lstat());
    ASSERT_TRUE(problem);
    // Mode and uid are 0 because no file was read. The last field marks the finding as
    // unverifiable, which keeps both numbers out of the message.
    EXPECT_EQ(*problem,
              (UnsafePermission{"env options", 0, 0,
                                "cannot be resolved the way the launch resolves it, so it cannot be checked",
                                true}));
    EXPECT_EQ(
        problem->message(),
        "unsafePermissions: env options cannot be resolved the way the launch resolves it, so it cannot be "
        "checked; the job was not started");
    // Refusing without a single lookup is part of the contract, not just a matter of speed.
    EXPECT_TRUE(tree.calls.empty());
}

TEST(LaunchPermissionPolicyFirstProblem, SharedFoldersAreReadOnceAndSafeTargetsPass) {
    FakeTree tree = safeRoot();
    tree.add("/opt/tools/x", kFile | 0755, kJob);
    tree.add("/opt/tools/y", kFile | 0700, 0);
    // The relative path is skipped, since it has no chain from the root, and the missing one
    // passes because there is nothing to judge there for this non-root job.
    const LaunchTargets targets{{"/opt/tools/x", "/opt/tools/y", "relative/z", "/opt/tools/missing"}, {}, {}};
    EXPECT_EQ(LaunchPermissionPolicy{kJob}.firstProblem(targets, tree.lstat()), std::nullopt);
    // Three absolute targets share these folders, so a count of 1 shows that facts are remembered
    // between chains.
    EXPECT_EQ(tree.callsFor("/"), 1);
    EXPECT_EQ(tree.callsFor("/opt"), 1);
    EXPECT_EQ(tree.callsFor("/opt/tools"), 1);
    EXPECT_EQ(tree.callsFor("/opt/tools/missing"), 1);
    for (const std::string& call : tree.calls) {
        EXPECT_EQ(call.front(), '/') << call;
    }
}

TEST(LaunchPermissionPolicyFirstProblem, FindingsFollowListAndChainOrder) {
    FakeTree tree = safeRoot();
    tree.add("/opt/tools", kDir | 0775, 0);  // group-writable folder above both
    tree.add("/opt/tools/run", kFile | 0777, 502);
    // Worse than /opt/tools, so the second call below would report it if entry folders were walked
    // first.
    tree.add("/var", kDir | 0777, 0);
    // The folder above the target is reported, not the worse target below it.
    auto problem =
        LaunchPermissionPolicy{kJob}.firstProblem(LaunchTargets{{"/opt/tools/run"}, {}, {}}, tree.lstat());
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->path, "/opt/tools");
    EXPECT_EQ(problem->why, "group-writable");

    // Paths are walked before entry folders, whatever comes first in either.
    tree.calls.clear();
    problem = LaunchPermissionPolicy{kJob}.firstProblem(LaunchTargets{{"/opt/tools/run"}, {}, {"/var"}},
                                                        tree.lstat());
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->path, "/opt/tools");

    // A finding of the chain walk wins over the stricter entry-folder pass,
    // even when the entry folder's problem sits higher up.
    FakeTree sticky = safeRoot();
    sticky.add("/tmp", kDir | 01777, 0);
    sticky.add("/opt/tools/run", kFile | 0775, kJob);
    // /tmp/pyc is missing, so the strict pass would fall back to /tmp and report it. The lenient
    // walk accepts the sticky /tmp, goes on and finds the tool first.
    problem = LaunchPermissionPolicy{kJob}.firstProblem(LaunchTargets{{"/opt/tools/run"}, {}, {"/tmp/pyc"}},
                                                        sticky.lstat());
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->path, "/opt/tools/run");
    EXPECT_EQ(problem->why, "group-writable");
}

TEST(LaunchPermissionPolicyFirstProblem, StickyFolderPassesAboveATargetButNotAsEntryFolder) {
    FakeTree tree = safeRoot();
    tree.add("/tmp", kDir | 01777, 0);
    tree.add("/tmp/own", kDir | 0700, kJob);
    tree.add("/tmp/own/tool", kFile | 0700, kJob);
    const LaunchPermissionPolicy policy{kJob};
    EXPECT_EQ(policy.firstProblem(LaunchTargets{{"/tmp/own/tool"}, {}, {}}, tree.lstat()), std::nullopt);

    // The same tree now fails, because naming /tmp itself as an entry folder puts it under the
    // strict rule.
    const auto problem = policy.firstProblem(LaunchTargets{{"/tmp/own/tool"}, {}, {"/tmp"}}, tree.lstat());
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, (UnsafePermission{"/tmp", 01777, 0, "other-writable", false}));
    // The mode is printed in octal behind a leading zero, so 01777 appears as it would in source
    // code.
    EXPECT_EQ(problem->message(),
              "unsafePermissions: /tmp is other-writable (mode 01777, uid 0); the job was not started");
}

TEST(LaunchPermissionPolicyFirstProblem, MissingEntryFolderIsJudgedThroughItsNearestAncestor) {
    const LaunchPermissionPolicy policy{kJob};
    {
        // A safe home folder of the job's user: nothing to report.
        FakeTree tree = safeRoot();
        tree.add("/home", kDir | 0755, 0);
        tree.add("/home/u", kDir | 0755, kJob);
        // Neither py nor lib exists, so the strict rule falls on /home/u, which the job's user
        // owns and nobody else can write.
        EXPECT_EQ(policy.firstProblem(LaunchTargets{{}, {}, {"/home/u/lib/py"}}, tree.lstat()), std::nullopt);
    }
    {
        // The nearest existing ancestor is a sticky folder: others could
        // create the missing folder.
        FakeTree tree = safeRoot();
        tree.add("/tmp", kDir | 01777, 0);
        // Both /tmp/pyc and the x below it are missing, so the search climbs two levels before it
        // finds something to judge.
        const auto problem = policy.firstProblem(LaunchTargets{{}, {}, {"/tmp/pyc/x"}}, tree.lstat());
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->path, "/tmp");
        EXPECT_EQ(problem->why, "other-writable");
    }
    {
        // The nearest existing ancestor is a link: where the folder would be
        // created cannot be checked.
        FakeTree tree = safeRoot();
        tree.add("/home", kDir | 0755, 0);
        tree.add("/home/u", kDir | 0755, kJob);
        tree.add("/home/u/lib", kLink | 0777, kJob);
        const auto problem = policy.firstProblem(LaunchTargets{{}, {}, {"/home/u/lib/py"}}, tree.lstat());
        ASSERT_TRUE(problem);
        // The uid is the link's own, but the mode is set to 0, as a link's 0777 says nothing about
        // who may write. The path names the link, and the reason names the folder that was asked
        // for.
        EXPECT_EQ(*problem,
                  (UnsafePermission{"/home/u/lib", 0, kJob,
                                    "is a link above /home/u/lib/py, which does not exist yet; where it "
                                    "leads cannot be checked",
                                    true}));
        EXPECT_EQ(problem->message(),
                  "unsafePermissions: /home/u/lib is a link above /home/u/lib/py, which does not exist yet; "
                  "where it "
                  "leads cannot be checked; the job was not started");
    }
    {
        // An entry folder that is itself a link of the job's user passes:
        // its target is judged only when listed too.
        FakeTree tree = safeRoot();
        tree.add("/home", kDir | 0755, 0);
        tree.add("/home/u", kDir | 0755, kJob);
        tree.add("/home/u/lib", kLink | 0777, kJob);
        // The link is the last piece here, so nothing has to be created behind it and its owner
        // decides. The relative "lib" is skipped, as in the path list.
        EXPECT_EQ(policy.firstProblem(LaunchTargets{{}, {}, {"/home/u/lib", "lib"}}, tree.lstat()),
                  std::nullopt);
    }
}

TEST(UnsafePermissionMessage, FormsForEachKindOfReason) {
    struct Case {
        UnsafePermission problem;
        const char* text;
    };
    // A verifiable finding ends with mode and uid, an unverifiable one leaves them out even when
    // they are set, as in the python3 row. A mode of 0 prints as "00", the fixed leading zero plus
    // the octal digit. For 0100644 | 0002 the type bits are cut off and 0646 remains.
    const Case cases[] = {
        {{"/opt/tools/run", 0775, 501, "group-writable", false},
         "unsafePermissions: /opt/tools/run is group-writable (mode 0775, uid 501); the job was not started"},
        {{"/x", 0600, 502, "owned by uid 502", false},
         "unsafePermissions: /x is owned by uid 502 (mode 0600, uid 502); the job was not started"},
        {{"/x", 0755, 0, "has an ACL that lets another principal write (allow user uid 502 write)", false},
         "unsafePermissions: /x has an ACL that lets another principal write (allow user uid 502 write) "
         "(mode 0755, "
         "uid 0); the job was not started"},
        {{"/x", 0, 0, "does not exist (a root job's program and working directory must exist)", false},
         "unsafePermissions: /x does not exist (a root job's program and working directory must exist) (mode "
         "00, uid "
         "0); the job was not started"},
        // Only the permission bits are shown, whatever the field holds.
        {{"/x", 0100644 | 0002, 0, "other-writable", false},
         "unsafePermissions: /x is other-writable (mode 0646, uid 0); the job was not started"},
        {{"python3", 0755, 7, "cannot be resolved", true},
         "unsafePermissions: python3 cannot be resolved; the job was not started"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.problem.message(), c.text);
    }
}

}  // namespace
}  // namespace marnow
