// The app bundle as `cmake --install` gives it, installed into a temporary
// folder (DESTDIR) and judged by the product's own readers and checks: the
// agent's and the helper's property lists pass the bundle checks that
// registration runs, the agent registers from it, Info.plist names the app
// and this build's version, the bundled job notes decode, and the desktop
// entry starts the bundle's Marnow.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "MarnowPlatform/helper/RootHelperRegistration.hpp"
#include "MarnowPlatform/helper/SMAppServiceAgent.hpp"
#include "MarnowPlatform/helper/ServiceUnitFiles.hpp"
#include "MarnowPlatform/notes/JobNotesFile.hpp"
#include "MarnowUI/model/AgentRegistration.hpp"
#include "MarnowUI/model/DesktopEntry.hpp"
#include "MarnowUI/model/SoftwareUpdate.hpp"
#include "core/Product.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/plist/PropertyList.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

const std::string kInstalledBundle = "/Applications/Marnow.app";

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

unsigned modeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// One install for the whole suite: `cmake --install` of this build tree's
// "app" component into a temporary DESTDIR.
class BundleInstallTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        destdir_ = std::make_unique<test::TempDir>("marnow-bundle-install");
        const std::string command = "DESTDIR=" + quoted(destdir_->path()) + " " +
                                    quoted(MARNOW_CMAKE_COMMAND) + " --install " + quoted(MARNOW_BINARY_DIR) +
                                    " --component app 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[4096];
        std::size_t n = 0;
        while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            installLog_.append(buffer, n);
        }
        installStatus_ = ::pclose(pipe);
    }
    static void TearDownTestSuite() { destdir_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(WIFEXITED(installStatus_) && WEXITSTATUS(installStatus_) == 0)
            << "cmake --install failed:\n"
            << installLog_;
    }

    static std::string bundle() { return destdir_->path() + kInstalledBundle; }
    static std::string contents(const std::string& rest) { return bundle() + "/Contents/" + rest; }
    static PlistValue plist(const std::string& path) {
        const auto value = PropertyList::read(test::readFile(path));
        EXPECT_TRUE(value && value->ifDictionary() != nullptr) << path << " is not a property list";
        return value.value_or(PlistValue(PlistValue::Dictionary{}));
    }
    static std::string text(const PlistValue& dictionary, std::string_view key) {
        const PlistValue* value = dictionary.find(key);
        return value != nullptr && value->ifString() != nullptr ? *value->ifString() : "(no text)";
    }

    static inline std::unique_ptr<test::TempDir> destdir_;
    static inline std::string installLog_;
    static inline int installStatus_ = -1;
};

TEST_F(BundleInstallTest, TheLayoutIsCompleteAndReadableByEveryone) {
    const char* const programs[] = {"marnowd", "marnowctl", "marnow-exec", "marnow-helper",
                                    "marnow-keychain"};
    for (const char* program : programs) {
        EXPECT_EQ(modeOf(contents("MacOS/") + program), 0755u) << program;
    }
    if (MARNOW_HAS_APP_PROGRAM) {
        EXPECT_EQ(modeOf(contents("MacOS/Marnow")), 0755u) << "the app itself";
    }
    for (const char* file :
         {"Info.plist", "Resources/job-notes.json", "Library/LaunchAgents/com.tandry.quillon.agent.plist",
          "Library/LaunchDaemons/com.tandry.quillon.helper.plist"}) {
        EXPECT_EQ(modeOf(contents(file)), 0644u) << file;
    }
    for (const char* folder : {"", "Contents", "Contents/MacOS", "Contents/Resources", "Contents/Library",
                               "Contents/Library/LaunchAgents", "Contents/Library/LaunchDaemons"}) {
        EXPECT_EQ(modeOf(bundle() + "/" + folder), 0755u) << folder;
    }
    // The programs are the bundle's: the app finds its bundle from any of them.
    EXPECT_EQ(RootHelperRegistration::enclosingBundle(contents("MacOS/marnowd")), bundle());
}

TEST_F(BundleInstallTest, InfoPlistNamesTheAppAndThisVersion) {
    const PlistValue info = plist(contents("Info.plist"));
    EXPECT_EQ(text(info, "CFBundleIdentifier"), Product::bundleId);
    EXPECT_EQ(text(info, "CFBundleName"), Product::displayName);
    EXPECT_EQ(text(info, "CFBundleDisplayName"), Product::displayName);
    EXPECT_EQ(text(info, "CFBundleExecutable"), "Marnow");
    EXPECT_EQ(text(info, "CFBundleShortVersionString"), MARNOW_PROJECT_VERSION);
    if (std::string_view(MARNOW_UPDATE_FEED).empty()) {
        // A build without a feed: no updater, the command stays disabled.
        EXPECT_EQ(info.find("MRNUpdateFeed"), nullptr);
        EXPECT_EQ(info.find("MRNUpdatePublicKey"), nullptr);
        EXPECT_FALSE(ui::SoftwareUpdate::fromBundle(bundle()).has_value());
    } else {
        const auto settings = ui::SoftwareUpdate::fromBundle(bundle());
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ(settings->feed, MARNOW_UPDATE_FEED);
        EXPECT_EQ(settings->currentVersion, MARNOW_PROJECT_VERSION);
    }
}

TEST_F(BundleInstallTest, TheAgentListPassesItsBundleCheckAndRegistersFromTheBundle) {
    EXPECT_EQ(ui::AgentRegistration::checkBundle(bundle()), std::nullopt);

    const PlistValue agent = plist(contents("Library/LaunchAgents/com.tandry.quillon.agent.plist"));
    const PlistValue* runAtLoad = agent.find("RunAtLoad");
    EXPECT_TRUE(runAtLoad != nullptr && runAtLoad->ifBoolean() != nullptr && *runAtLoad->ifBoolean());
    const auto service = readServicePlist(contents("Library/LaunchAgents/com.tandry.quillon.agent.plist"));
    ASSERT_TRUE(service.has_value());
    EXPECT_TRUE(service->keepAlive);
    const auto unit =
        SMAppServiceAgent::unitText(bundle() + "/" + service->bundleProgram.value_or(""), service->keepAlive);
    ASSERT_TRUE(unit.has_value());
    EXPECT_NE(unit->find("ExecStart=\"" + contents("MacOS/marnowd") + "\""), std::string::npos) << *unit;
    EXPECT_NE(unit->find("Restart=on-failure"), std::string::npos) << *unit;

    // Registration through the service registry, as on a machine without
    // systemd: the bundle's list is found (not "notFound") and registering works.
    const test::TempDir registry("marnow-bundle-registry");
    AgentServiceSettings settings;
    settings.bundle = bundle();
    settings.registryDirectory = registry.path();
    settings.registryRequested = true;
    const ui::AgentRegistration registration(std::make_shared<RegistryFileAgentService>(settings), nullptr,
                                             [] { return ui::AgentRegistration::checkBundle(bundle()); });
    EXPECT_EQ(registration.status(), ui::AgentStatus::notRegistered);
    EXPECT_EQ(registration.registerAgent(), ui::RegistrationOutcome::registered());
    EXPECT_EQ(registration.status(), ui::AgentStatus::enabled);
}

TEST_F(BundleInstallTest, TheHelperListPassesItsBundleCheck) {
    EXPECT_EQ(RootHelperRegistration::checkBundle(bundle()), std::nullopt);
    const auto helper = RootHelperRegistration::readHelperPlist(bundle());
    ASSERT_TRUE(helper.has_value());
    EXPECT_EQ(helper->label, std::string(Product::helperLabel));
    EXPECT_EQ(helper->bundleProgram, "Contents/MacOS/marnow-helper");
}

TEST_F(BundleInstallTest, TheBundledJobNotesDecodeAndNameValidLabels) {
    const std::string path = contents("Resources/job-notes.json");
    const JobNotesFile::ReadResult read = JobNotesFile::read(path);
    ASSERT_EQ(read.status, JobNotesFile::ReadResult::Status::ok) << read.message;
    EXPECT_FALSE(read.notes.entries.empty());
    for (const auto& [label, note] : read.notes.entries) {
        EXPECT_TRUE(JobDefinition::isValidLabel(label)) << label << " could never be a job's label";
        EXPECT_NE(note.displayName.value_or(""), "") << label;
    }
    // The app's merge with no file of the user's gives the bundle's notes.
    const test::TempDir support("marnow-bundle-support");
    EXPECT_EQ(JobNotesFile::merged(path, JobNotesFile::overridePath(support.path())), read.notes);
}

TEST_F(BundleInstallTest, TheDesktopEntryStartsTheBundlesApp) {
    const std::string path = destdir_->path() + MARNOW_INSTALL_DESKTOP_DIR + "/com.tandry.quillon.desktop";
    EXPECT_EQ(modeOf(path), 0644u);
    const ui::DesktopEntry entry = ui::DesktopEntry::parse(test::readFile(path));
    EXPECT_EQ(entry.value("Type"), "Application");
    EXPECT_EQ(entry.value("Name"), std::string(Product::displayName));
    EXPECT_EQ(entry.value("Terminal"), "false");
    const std::string app =
        kInstalledBundle + "/Contents/MacOS/" + text(plist(contents("Info.plist")), "CFBundleExecutable");
    EXPECT_EQ(entry.value("TryExec"), app);
    const auto command = ui::DesktopEntry::command(entry.value("Exec").value_or(""), "", "");
    const auto* argv = std::get_if<std::vector<std::string>>(&command);
    ASSERT_NE(argv, nullptr);
    ASSERT_FALSE(argv->empty());
    EXPECT_EQ(argv->front(), app);
}

// A development build runs its programs from the bundle in the build tree
// (the app finds its bundle from /proc/self/exe): the same checks hold there.
TEST(BuildTreeBundleTest, PassesTheSameChecksAsTheInstalledOne) {
    const std::string bundle = MARNOW_BINARY_DIR "/Marnow.app";
    if (modeOf(bundle + "/Contents/MacOS/marnowd") == 0) {
        GTEST_SKIP() << "this build keeps no programs in " << bundle << " (it trusts the installed ones)";
    }
    EXPECT_EQ(ui::AgentRegistration::checkBundle(bundle), std::nullopt);
    EXPECT_EQ(RootHelperRegistration::checkBundle(bundle), std::nullopt);
    EXPECT_EQ(RootHelperRegistration::enclosingBundle(bundle + "/Contents/MacOS/marnowd"), bundle);
    EXPECT_EQ(JobNotesFile::read(bundle + "/Contents/Resources/job-notes.json").status,
              JobNotesFile::ReadResult::Status::ok);
}

}  // namespace
}  // namespace marnow
