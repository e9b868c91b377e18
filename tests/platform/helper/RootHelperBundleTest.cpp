#include "MarnowPlatform/helper/RootHelperBundle.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MarnowPlatform/fs/PathText.hpp"
#include "core/Product.hpp"
#include "core/helper/HelperPeerPolicy.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

constexpr std::uint32_t kAdminGid = 4242;
constexpr const char* kHelperSubject = "the helper's bundle executable";

std::string requirementFor(const std::string& identifier,
                           const std::string& team = std::string(Product::teamId)) {
    HelperPeerPolicy policy;
    policy.teamId = team;
    policy.bundleId = std::string(Product::bundleId);
    return policy.requirement(identifier);
}

const std::string kShimRequirement = requirementFor(std::string(Product::bundleId) + ".exec");

TEST(AdminParentDirectory, DropsOneTrailingSlashExceptFromTheRoot) {
    EXPECT_EQ(AdminParentDirectory("/Applications/", 80).path, "/Applications");
    EXPECT_EQ(AdminParentDirectory("/Applications", 80).path, "/Applications");
    EXPECT_EQ(AdminParentDirectory("/", 80).path, "/");
    EXPECT_EQ(AdminParentDirectory("/Applications//", 80).path, "/Applications/");
    EXPECT_EQ(AdminParentDirectory("/Applications/", 80), AdminParentDirectory("/Applications", 80));
    if (const auto& applications = AdminParentDirectory::macOSApplications()) {
        EXPECT_EQ(applications->path, "/Applications");
    }
}

// A root-owned tree: <scratch>/Applications (group kAdminGid, 0775) with
// X.app/Contents/MacOS/marnow-helper and marnow-exec in it.
class RootHelperBundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::runningAsRoot()) {
            GTEST_SKIP() << "the bundle checks judge root-owned trees";
        }
        scratch_ = std::make_unique<test::RootOwnedScratch>();
        applications_ = scratch_->file("Applications");
        bundle_ = applications_ + "/X.app";
        macOS_ = bundle_ + "/Contents/MacOS";
        for (const auto& folder : {applications_, bundle_, bundle_ + "/Contents", macOS_}) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        }
        ASSERT_EQ(::chown(applications_.c_str(), 0, kAdminGid), 0);
        ASSERT_EQ(::chmod(applications_.c_str(), 0775), 0);
        helper_ = macOS_ + "/marnow-helper";
        shim_ = macOS_ + "/marnow-exec";
        test::writeFile(helper_, "#!/bin/sh\n", 0755);
        test::writeFile(shim_, "#!/bin/sh\nexit 0\n", 0755);
    }

    AdminParentDirectory admin() const { return AdminParentDirectory(applications_, kAdminGid); }

    // The permission steps alone: a signature function that passes and
    // records what it was asked.
    std::optional<std::string> permissions(const std::string& path, const char* subject = kHelperSubject) {
        return RootHelperBundle::executableProblem(path, subject, 0, admin(), [this](const std::string& p) {
            signed_.push_back(p);
            return std::optional<std::string>();
        });
    }

    std::unique_ptr<test::RootOwnedScratch> scratch_;
    std::string applications_;
    std::string bundle_;
    std::string macOS_;
    std::string helper_;
    std::string shim_;
    std::vector<std::string> signed_;
};

TEST_F(RootHelperBundleTest, TheAdministratorsMayWriteTheApplicationsFolderAndNothingElse) {
    EXPECT_EQ(permissions(helper_), std::nullopt) << "Applications 0775 with the admin group";
    EXPECT_EQ(signed_, std::vector<std::string>{helper_}) << "the signature is asked last, once";

    const std::string unsafe = std::string(kHelperSubject) + "'s path is not safe: " + applications_;
    // Without the admin parent there is no exemption.
    EXPECT_EQ(RootHelperBundle::executableProblem(helper_, kHelperSubject, 0, std::nullopt, {}),
              unsafe + " is group-writable");

    ASSERT_EQ(::chmod(applications_.c_str(), 0777), 0);
    EXPECT_EQ(permissions(helper_), unsafe + " is other-writable");

    ASSERT_EQ(::chmod(applications_.c_str(), 0775), 0);
    ASSERT_EQ(::chown(applications_.c_str(), 0, kAdminGid + 1), 0);
    EXPECT_EQ(permissions(helper_), unsafe + " is group-writable") << "another group";

    ASSERT_EQ(::chown(applications_.c_str(), 0, kAdminGid), 0);
    ASSERT_EQ(::chmod(applications_.c_str(), 01775), 0);
    const auto sticky = permissions(helper_);
    ASSERT_TRUE(sticky);
    EXPECT_EQ(*sticky, unsafe + " is a sticky directory (every account can create entries in it)")
        << "the strict root check comes first";

    ASSERT_EQ(::chmod(applications_.c_str(), 0775), 0);
    ASSERT_EQ(std::system(("setfacl -m u:65534:rwx '" + applications_ + "'").c_str()), 0);
    const auto acl = permissions(helper_);
    ASSERT_TRUE(acl);
    EXPECT_EQ(acl->rfind(unsafe + " has an ACL", 0), 0U) << *acl;
    ASSERT_EQ(std::system(("setfacl -b '" + applications_ + "'").c_str()), 0);
    ASSERT_EQ(::chmod(applications_.c_str(), 0775), 0);

    // Below the applications folder no group may write.
    ASSERT_EQ(::chown(bundle_.c_str(), 0, kAdminGid), 0);
    ASSERT_EQ(::chmod(bundle_.c_str(), 0775), 0);
    EXPECT_EQ(permissions(helper_),
              std::string(kHelperSubject) + "'s path is not safe: " + bundle_ + " is group-writable");
    ASSERT_EQ(::chmod(bundle_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(helper_.c_str(), test::kNobodyUid, 0), 0);
    EXPECT_EQ(permissions(helper_),
              std::string(kHelperSubject) + "'s path is not safe: " + helper_ + " is owned by uid 65534");
}

TEST_F(RootHelperBundleTest, TheFirstSymlinkBelowTheApplicationsFolderIsNamed) {
    // X.app itself a link to a real bundle elsewhere.
    const std::string real = scratch_->file("real");
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(::rename(bundle_.c_str(), (real + "/X.app").c_str()), 0);
    ASSERT_EQ(::symlink((real + "/X.app").c_str(), bundle_.c_str()), 0);
    EXPECT_EQ(permissions(helper_),
              std::string(kHelperSubject) + "'s path is not safe: " + bundle_ + " is a symlink");

    // Contents a link inside a real X.app.
    ASSERT_EQ(::unlink(bundle_.c_str()), 0);
    ASSERT_EQ(::mkdir(bundle_.c_str(), 0755), 0);
    ASSERT_EQ(::symlink((real + "/X.app/Contents").c_str(), (bundle_ + "/Contents").c_str()), 0);
    EXPECT_EQ(permissions(helper_),
              std::string(kHelperSubject) + "'s path is not safe: " + bundle_ + "/Contents is a symlink");
    EXPECT_TRUE(signed_.empty());
}

TEST_F(RootHelperBundleTest, PathsAndFilesThatAreNotPlainExecutablesAreRefusedFirst) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Applications/X.app/Contents/MacOS/marnow-helper", "is not an absolute path"},
        {"", "is not an absolute path"},
        {"/", "is not a canonical path"},
        {"//", "is not a canonical path"},
        {macOS_ + "/./marnow-helper", "is not a canonical path"},
        {macOS_ + "/../MacOS/marnow-helper", "is not a canonical path"},
        {macOS_ + "/missing", "does not exist"},
        {macOS_, "is not a regular file (a symlink is refused)"},
    };
    for (const auto& [path, what] : cases) {
        EXPECT_EQ(permissions(path), std::string(kHelperSubject) + " " + path + " " + what) << path;
    }
    ASSERT_EQ(::symlink(helper_.c_str(), (macOS_ + "/link").c_str()), 0);
    EXPECT_EQ(permissions(macOS_ + "/link"), std::string(kHelperSubject) + " " + macOS_ +
                                                 "/link is not a regular file (a symlink is refused)");
    ASSERT_EQ(::chmod(helper_.c_str(), 0644), 0);
    EXPECT_EQ(permissions(helper_), std::string(kHelperSubject) + " " + helper_ + " is not executable")
        << "even when root-owned";
    EXPECT_TRUE(signed_.empty());
}

TEST_F(RootHelperBundleTest, StartUpJudgesTheShimOnlyAfterTheHelper) {
    std::vector<std::string> asked;
    const SignatureCheck record = [&asked](const std::string& path) {
        asked.push_back(path);
        return std::optional<std::string>();
    };
    EXPECT_EQ(RootHelperBundle::startupProblem(helper_, shim_, 0, admin(), record), std::nullopt);
    EXPECT_EQ(asked, (std::vector<std::string>{helper_, shim_}));

    asked.clear();
    ASSERT_EQ(::unlink(shim_.c_str()), 0);
    EXPECT_EQ(RootHelperBundle::startupProblem(helper_, shim_, 0, admin(), record),
              "the exec shim " + shim_ + " does not exist");

    asked.clear();
    ASSERT_EQ(::chmod(helper_.c_str(), 0644), 0);
    EXPECT_EQ(RootHelperBundle::startupProblem(helper_, shim_, 0, admin(), record),
              std::string(kHelperSubject) + " " + helper_ + " is not executable");
    EXPECT_TRUE(asked.empty()) << "an untrusted helper: the shim is not looked at";
}

TEST_F(RootHelperBundleTest, SignaturesAreIdentitiesByInstallation) {
    ASSERT_EQ(::chmod(applications_.c_str(), 0755), 0);
    EXPECT_EQ(RootHelperShim::signatureProblem(shim_, kShimRequirement), std::nullopt);
    EXPECT_EQ(RootHelperShim::signatureProblem(helper_, requirementFor(std::string(Product::helperLabel))),
              std::nullopt);

    const auto notInstalled = [&](const std::string& why) {
        return "the exec shim " + shim_ + " is not the installed one (" + why + ")";
    };
    EXPECT_EQ(RootHelperShim::signatureProblem(
                  shim_, requirementFor(std::string(Product::bundleId) + ".exec", "OTHERTEAM1")),
              notInstalled("the requirement names another product's programs (OTHERTEAM1), and this system "
                           "installs only its own"))
        << "another team";
    EXPECT_EQ(RootHelperShim::signatureProblem(shim_, requirementFor(std::string(Product::helperLabel))),
              notInstalled(shim_ + " is not a program of " + std::string(Product::helperLabel)))
        << "another identifier's program";
    EXPECT_EQ(RootHelperShim::signatureProblem(shim_, "anchor apple"), "the shim requirement is malformed");
    EXPECT_EQ(RootHelperShim::signatureProblem(macOS_ + "/gone", "anchor apple"),
              "the exec shim " + macOS_ + "/gone cannot be read (" + std::strerror(ENOENT) + ")");

    ASSERT_EQ(::chown(shim_.c_str(), test::kNobodyUid, 0), 0);
    EXPECT_EQ(RootHelperShim::signatureProblem(shim_, kShimRequirement),
              notInstalled(shim_ + " is owned by uid 65534"))
        << "owned by 65534";
    ASSERT_EQ(::chown(shim_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(applications_.c_str(), 0775), 0);
    EXPECT_EQ(RootHelperShim::signatureProblem(shim_, kShimRequirement),
              notInstalled(applications_ + " is writable by group or other"))
        << "identity allows no group write anywhere above the file";
}

TEST_F(RootHelperBundleTest, TheRegistrationCheckJudgesTheBundlesHelperForRoot) {
    EXPECT_EQ(RootHelperBundle::registrationProblem(std::nullopt, admin()),
              "this program does not run from inside an app bundle");
    ASSERT_EQ(::chmod(applications_.c_str(), 0755), 0);
    EXPECT_EQ(RootHelperBundle::registrationProblem(bundle_, admin()), std::nullopt);
    EXPECT_EQ(RootHelperBundle::registrationProblem(bundle_ + "/", std::nullopt), std::nullopt);

    ASSERT_EQ(std::system(("chown -R 65534 '" + bundle_ + "'").c_str()), 0);
    EXPECT_EQ(RootHelperBundle::registrationProblem(bundle_, admin()),
              std::string(kHelperSubject) + "'s path is not safe: " + bundle_ + " is owned by uid 65534");
}

TEST_F(RootHelperBundleTest, TheShimCheckBeforeEveryRun) {
    ASSERT_EQ(::chmod(applications_.c_str(), 0755), 0);
    const SignatureCheck check = RootHelperShim::systemCheck(kShimRequirement, 0);
    EXPECT_EQ(check(shim_), std::nullopt);
    EXPECT_EQ(check(macOS_ + "/missing"), "the exec shim " + macOS_ + "/missing does not exist");
    ASSERT_EQ(::symlink(shim_.c_str(), (macOS_ + "/link").c_str()), 0);
    EXPECT_EQ(check(macOS_ + "/link"),
              "the exec shim " + macOS_ + "/link is not a regular file (a symlink is refused)");
    ASSERT_EQ(::chown(shim_.c_str(), test::kNobodyUid, 0), 0);
    EXPECT_EQ(check(shim_), "the exec shim's path is not safe: " + shim_ + " is owned by uid 65534");
    ASSERT_EQ(::chown(shim_.c_str(), 0, 0), 0);
    const std::string renamed = macOS_ + "/marnow-exec2";
    ASSERT_EQ(::rename(shim_.c_str(), renamed.c_str()), 0);
    EXPECT_EQ(check(renamed), "the exec shim " + renamed + " is not the installed one (" + renamed +
                                  " is not a program of " + std::string(Product::bundleId) + ".exec)");
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

std::string installRefusal(const std::string& source, const std::string& bin) {
    try {
        RootHelperShim::install(source, bin);
    } catch (const RootHelperShim::InstallError& error) {
        return error.description();
    }
    return "installed";
}

TEST_F(RootHelperBundleTest, InstallCreatesTheBinFolderAndReplacesTheCopyWhole) {
    const mode_t saved = ::umask(0077);
    // The data folder reached through a link: the folders are made in their
    // resolved form.
    const std::string real = scratch_->file("real-data");
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(real.c_str(), scratch_->file("data").c_str()), 0);
    const std::string bin = scratch_->file("data") + "/lib/bin";

    EXPECT_EQ(RootHelperShim::install(shim_, bin), bin + "/marnow-exec");
    ::umask(saved);
    EXPECT_EQ(modeOf(real + "/lib"), 0755U);
    EXPECT_EQ(modeOf(real + "/lib/bin"), 0755U);
    EXPECT_EQ(modeOf(real + "/lib/bin/marnow-exec"), 0755U);
    EXPECT_EQ(test::readFile(bin + "/marnow-exec"), test::readFile(shim_));

    const ino_t first = inodeOf(bin + "/marnow-exec");
    test::writeFile(shim_, "#!/bin/sh\nexit 1\n", 0755);
    EXPECT_EQ(RootHelperShim::install(shim_, bin), bin + "/marnow-exec");
    EXPECT_NE(inodeOf(bin + "/marnow-exec"), first) << "replaced through a new file";
    EXPECT_EQ(test::readFile(bin + "/marnow-exec"), "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(entries(bin), std::vector<std::string>{"marnow-exec"}) << "no temporary file left";
}

TEST_F(RootHelperBundleTest, InstallRefusesUnreadableSourcesAndUnsafeFolders) {
    const std::string bin = scratch_->file("bin");
    const std::string empty = scratch_->file("empty");
    test::writeFile(empty, "", 0755);
    EXPECT_EQ(installRefusal(empty, bin), "cannot read the shim at " + empty);
    EXPECT_EQ(installRefusal(scratch_->file("none"), bin),
              "cannot read the shim at " + scratch_->file("none"));
    EXPECT_FALSE(test::exists(bin)) << "nothing created";

    ASSERT_EQ(::mkdir(bin.c_str(), 0775), 0);
    ASSERT_EQ(::chmod(bin.c_str(), 0775), 0);
    EXPECT_EQ(installRefusal(shim_, bin), bin + " is group- or other-writable");
    EXPECT_TRUE(entries(bin).empty()) << "no copy written";

    ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
    ASSERT_EQ(::chown(bin.c_str(), test::kNobodyUid, 0), 0);
    EXPECT_EQ(installRefusal(shim_, bin), bin + " is owned by uid 65534, not by the helper's account");

    const std::string link = scratch_->file("bin-link");
    ASSERT_EQ(::symlink(bin.c_str(), link.c_str()), 0);
    EXPECT_EQ(installRefusal(shim_, link), link + " is not a directory (a symlink is refused)");

    const std::string file = scratch_->file("file");
    test::writeFile(file, "x", 0644);
    EXPECT_EQ(installRefusal(shim_, file + "/bin"), "cannot inspect " + file + "/bin: " + errnoText(ENOTDIR));
}

}  // namespace
}  // namespace marnow
