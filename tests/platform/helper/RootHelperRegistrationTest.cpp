#include "MarnowPlatform/helper/RootHelperRegistration.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/helper/HelperRegistrars.hpp"
#include "core/Product.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using Outcome = HelperRegistrationOutcome;
const std::string kPlistName = "com.tandry.quillon.helper.plist";
const std::string kHint = ". Install the app root-owned first: install-local.sh --root-owned";

// ---- The order of checks, against a scripted registrar ----

struct ScriptedRegistrar final : HelperRegistrar {
    std::vector<HelperStatus> statuses;  // answered in order; the last one repeats
    std::optional<HelperRegistrarError> error;
    mutable std::size_t reads = 0;
    int registrations = 0;

    HelperStatus status() const override {
        const std::size_t index = std::min(reads++, statuses.size() - 1);
        return statuses[index];
    }
    void registerService() override {
        ++registrations;
        if (error) {
            throw *error;
        }
    }
};

TEST(RootHelperRegistration, ChecksInOrderAndNeverRegistersBlind) {
    using S = HelperStatus;
    struct Case {
        const char* name;
        std::vector<HelperStatus> statuses;
        std::optional<std::string> bundleProblem;
        std::optional<std::string> trustProblem;
        bool throws;
        Outcome expected;
        int bundleChecks, trustChecks, registrations;
    };
    const HelperRegistrarError denied = HelperRegistrarError::posix(EACCES);
    const std::vector<Case> cases{
        {"enabled", {S::enabled}, "x", "x", false, Outcome::alreadyEnabled(), 0, 0, 0},
        {"awaiting approval", {S::requiresApproval}, "x", "x", false, Outcome::requiresApproval(), 0, 0, 0},
        {"unknown",
         {S::unknown},
         std::nullopt,
         std::nullopt,
         false,
         Outcome::failed("the helper's status is unknown to this build; not registering blind"),
         0,
         0,
         0},
        {"outside a bundle",
         {S::notRegistered},
         "this program does not run from inside an app bundle",
         std::nullopt,
         false,
         Outcome::failed(
             "the bundle cannot register the helper: this program does not run from inside an app bundle"),
         1,
         0,
         0},
        {"not found and a bad bundle",
         {S::notFound},
         "missing or unreadable Contents/Library/LaunchDaemons/" + kPlistName,
         std::nullopt,
         false,
         Outcome::failed(
             "the helper's service is not found (" + kPlistName +
             " cannot be read from this program's bundle) and the bundle check failed: missing or unreadable "
             "Contents/Library/LaunchDaemons/" +
             kPlistName),
         1,
         0,
         0},
        {"a bundle others can change",
         {S::notRegistered},
         std::nullopt,
         "the helper's bundle executable's path is not safe: /x is owned by uid 501",
         false,
         Outcome::failed("refusing to register the root helper: the helper's bundle executable's path is not "
                         "safe: /x is owned by uid 501" +
                         kHint),
         1,
         1,
         0},
        {"registered",
         {S::notRegistered, S::enabled},
         std::nullopt,
         std::nullopt,
         false,
         Outcome::registered(),
         1,
         1,
         1},
        {"not found, then registered",
         {S::notFound, S::enabled},
         std::nullopt,
         std::nullopt,
         false,
         Outcome::registered(),
         1,
         1,
         1},
        {"threw but enabled",
         {S::notRegistered, S::enabled},
         std::nullopt,
         std::nullopt,
         true,
         Outcome::alreadyEnabled(),
         1,
         1,
         1},
        {"returned awaiting approval",
         {S::notRegistered, S::requiresApproval},
         std::nullopt,
         std::nullopt,
         false,
         Outcome::requiresApproval(),
         1,
         1,
         1},
        {"threw awaiting approval",
         {S::notRegistered, S::requiresApproval},
         std::nullopt,
         std::nullopt,
         true,
         Outcome::requiresApproval(),
         1,
         1,
         1},
        {"returned but still not registered",
         {S::notRegistered},
         std::nullopt,
         std::nullopt,
         false,
         Outcome::failed("register() returned but the status is notRegistered"),
         1,
         1,
         1},
        {"threw and not registered",
         {S::notRegistered},
         std::nullopt,
         std::nullopt,
         true,
         Outcome::failed(std::string(errnoText(EACCES)) + " [posix 13]"),
         1,
         1,
         1},
    };
    for (const auto& c : cases) {
        auto registrar = std::make_shared<ScriptedRegistrar>();
        registrar->statuses = c.statuses;
        if (c.throws) {
            registrar->error = denied;
        }
        int bundleChecks = 0;
        int trustChecks = 0;
        int opened = 0;
        const RootHelperRegistration registration(
            registrar,
            [&] {
                ++bundleChecks;
                return c.bundleProblem;
            },
            [&] { ++opened; },
            [&] {
                ++trustChecks;
                return c.trustProblem;
            });
        EXPECT_EQ(registration.registerHelper(), c.expected) << c.name;
        EXPECT_EQ(bundleChecks, c.bundleChecks) << c.name;
        EXPECT_EQ(trustChecks, c.trustChecks) << c.name;
        EXPECT_EQ(registrar->registrations, c.registrations) << c.name;
        EXPECT_EQ(opened, 0) << c.name << ": opening the settings is the caller's";
    }
}

TEST(RootHelperRegistration, WordsAndValues) {
    EXPECT_EQ(RootHelperRegistration::plistName(), kPlistName);
    EXPECT_EQ(word(HelperStatus::notRegistered), "notRegistered");
    EXPECT_EQ(word(HelperStatus::requiresApproval), "requiresApproval");
    const std::vector<std::pair<std::int64_t, HelperStatus>> values{
        {0, HelperStatus::notRegistered}, {1, HelperStatus::enabled}, {2, HelperStatus::requiresApproval},
        {3, HelperStatus::notFound},      {4, HelperStatus::unknown}, {-1, HelperStatus::unknown}};
    for (const auto& [value, status] : values) {
        EXPECT_EQ(helperStatusFromValue(value), status) << value;
    }
    EXPECT_EQ(HelperRegistrarError("Unit not found.", "systemctl", 5).what(),
              std::string("Unit not found. [systemctl 5]"));
    EXPECT_EQ(Outcome::alreadyEnabled().word(), "alreadyEnabled");
    EXPECT_EQ(Outcome::failed("x").word(), "failed");
    EXPECT_EQ(*Outcome::failed("x").failure(), "x");
    EXPECT_EQ(Outcome::registered().failure(), nullptr);
}

// ---- The bundle on disk ----

std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

std::string helperPlist(const std::string& label, const std::string& program) {
    return xmlPlist("<dict><key>Label</key><string>" + label + "</string><key>BundleProgram</key><string>" +
                    program + "</string><key>RunAtLoad</key><true/></dict>");
}

class HelperBundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle_ = dir_.file("X.app");
        for (const auto& folder :
             {bundle_, bundle_ + "/Contents", bundle_ + "/Contents/MacOS", bundle_ + "/Contents/Library",
              bundle_ + "/Contents/Library/LaunchDaemons"}) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        }
        test::writeFile(bundle_ + "/Contents/MacOS/marnow-helper", "#!/bin/sh\n", 0755);
    }
    void writePlist(const std::string& bytes) {
        test::writeFile(bundle_ + "/Contents/Library/LaunchDaemons/" + kPlistName, bytes, 0644);
    }

    test::TempDir dir_{"helper-bundle"};
    std::string bundle_;
};

TEST_F(HelperBundleTest, TheBundleMustCarryTheHelpersPropertyList) {
    const std::string unreadable = "missing or unreadable Contents/Library/LaunchDaemons/" + kPlistName;
    const std::string notNamed = kPlistName + " does not name com.tandry.quillon.helper";
    const std::string notRelative = kPlistName + " has no bundle-relative BundleProgram";
    EXPECT_EQ(RootHelperRegistration::checkBundle(std::nullopt),
              "this program does not run from inside an app bundle");
    EXPECT_EQ(RootHelperRegistration::checkBundle(bundle_), unreadable) << "no file";

    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {helperPlist("com.tandry.quillon.helper", "Contents/MacOS/marnow-helper"), std::nullopt},
        {"", unreadable},
        {"not a property list", unreadable},
        {xmlPlist("<array><string>com.tandry.quillon.helper</string></array>"), unreadable},
        {helperPlist("com.tandry.quillon.agent", "Contents/MacOS/marnow-helper"), notNamed},
        {xmlPlist("<dict><key>Label</key><integer>1</integer></dict>"), notNamed},
        {helperPlist("com.tandry.quillon.helper", "/usr/bin/true"), notRelative},
        {helperPlist("com.tandry.quillon.helper", "Contents/../../X.app/Contents/MacOS/marnow-helper"),
         notRelative},
        {xmlPlist("<dict><key>Label</key><string>com.tandry.quillon.helper</string></dict>"), notRelative},
        {helperPlist("com.tandry.quillon.helper", "Contents/MacOS/missing"),
         "BundleProgram Contents/MacOS/missing is not an executable"},
        {helperPlist("com.tandry.quillon.helper", "Contents/MacOS"),
         "BundleProgram Contents/MacOS is not an executable"},
    };
    for (const auto& [bytes, expected] : cases) {
        writePlist(bytes);
        EXPECT_EQ(RootHelperRegistration::checkBundle(bundle_), expected) << bytes;
    }

    // The binary form reads the same.
    plist_t dict = ::plist_new_dict();
    ::plist_dict_set_item(dict, "Label", ::plist_new_string("com.tandry.quillon.helper"));
    ::plist_dict_set_item(dict, "BundleProgram", ::plist_new_string("Contents/MacOS/marnow-helper"));
    char* binary = nullptr;
    std::uint32_t length = 0;
    ::plist_to_bin(dict, &binary, &length);
    writePlist(std::string(binary, length));
    std::free(binary);
    ::plist_free(dict);
    EXPECT_EQ(RootHelperRegistration::checkBundle(bundle_), std::nullopt);
    const auto read = RootHelperRegistration::readHelperPlist(bundle_);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bundleProgram, "Contents/MacOS/marnow-helper");
}

TEST_F(HelperBundleTest, TheEnclosingBundleIsFoundThroughLinks) {
    const std::string tool = bundle_ + "/Contents/MacOS/tool";
    test::writeFile(tool, "", 0755);
    const std::string bin = dir_.file("bin");
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(tool.c_str(), (bin + "/tool").c_str()), 0);
    test::writeFile(bin + "/plain", "", 0755);
    char* real = ::realpath(bundle_.c_str(), nullptr);
    const std::string resolved(real);
    std::free(real);

    EXPECT_EQ(RootHelperRegistration::enclosingBundle(tool), resolved);
    EXPECT_EQ(RootHelperRegistration::enclosingBundle(bin + "/tool"), resolved) << "through a link";
    EXPECT_EQ(RootHelperRegistration::enclosingBundle(bin + "/plain"), std::nullopt);
    EXPECT_EQ(RootHelperRegistration::enclosingBundle(std::nullopt), std::nullopt);
    EXPECT_EQ(RootHelperRegistration::enclosingBundle(dir_.file("missing")), std::nullopt);

    // The folder names must be exactly MacOS, Contents and *.app.
    for (const auto& [folders, name] :
         std::vector<std::pair<std::string, std::string>>{{"Y.app/Contents/macos", "a"},
                                                          {"Y.app/contents/MacOS", "b"},
                                                          {"Y.App/Contents/MacOS", "c"},
                                                          {".app/Contents/MacOS", "d"},
                                                          {"Y.appx/Contents/MacOS", "e"}}) {
        ASSERT_EQ(std::system(("mkdir -p '" + dir_.file(folders) + "'").c_str()), 0);
        test::writeFile(dir_.file(folders + "/" + name), "", 0755);
        EXPECT_EQ(RootHelperRegistration::enclosingBundle(dir_.file(folders + "/" + name)), std::nullopt)
            << folders;
    }
}

// ---- The live registrars against the systemctl stand-in ----

class HelperRegistrarsTest : public HelperBundleTest {
  protected:
    void SetUp() override {
        HelperBundleTest::SetUp();
        writePlist(helperPlist("com.tandry.quillon.helper", "Contents/MacOS/marnow-helper"));
        standin_ = dir_.file("systemctl-standin");
        ASSERT_EQ(::mkdir(standin_.c_str(), 0755), 0);
        test::writeFile(standin_ + "/systemctl",
                        test::readFile(std::string(MARNOW_SOURCE_DIR) + "/tools/systemctl-standin/systemctl"),
                        0755);
        units_ = dir_.file("units");
        ASSERT_EQ(::mkdir(units_.c_str(), 0755), 0);
        settings_.bundle = bundle_;
        settings_.systemctlPath = standin_ + "/systemctl";
        settings_.unitDirectory = units_;
        settings_.registryDirectory = dir_.file("registry/service-management");
        settings_.systemdRuntimeDirectory = dir_.file("no-systemd");
    }
    std::string calls() const {
        return test::exists(standin_ + "/calls") ? test::readFile(standin_ + "/calls") : std::string();
    }
    std::string unitFile() const { return units_ + "/com.tandry.quillon.helper.service"; }

    std::string standin_;
    std::string units_;
    HelperRegistrarSettings settings_;
};

TEST_F(HelperRegistrarsTest, SystemdWhereItRunsTheRegistryElsewhere) {
    EXPECT_TRUE(std::dynamic_pointer_cast<RegistryFileHelperRegistrar>(SMAppServiceHelper::make(settings_)));
    ASSERT_EQ(::mkdir(settings_.systemdRuntimeDirectory.c_str(), 0755), 0);
    EXPECT_TRUE(std::dynamic_pointer_cast<SystemdHelperRegistrar>(SMAppServiceHelper::make(settings_)));
    EXPECT_EQ(SMAppServiceHelper::enableCommand(),
              "systemctl enable --now com.tandry.quillon.helper.service");
}

// Registering without systemd starts nothing, so that registrar names the
// command that does, ready to paste; systemd's starts the helper itself.
TEST_F(HelperRegistrarsTest, OnlyTheRegistryNamesTheCommandThatStartsTheHelper) {
    EXPECT_EQ(SystemdHelperRegistrar(settings_).manualStartCommand(), std::nullopt);
    EXPECT_EQ(RegistryFileHelperRegistrar(settings_).manualStartCommand(),
              "sudo sh -c 'nohup " + bundle_ +
                  "/Contents/MacOS/marnow-helper >>/var/log/marnow-helper.log 2>&1 &'");
    HelperRegistrarSettings outside = settings_;
    outside.bundle.reset();
    EXPECT_EQ(RegistryFileHelperRegistrar(outside).manualStartCommand(), std::nullopt);

    const std::vector<std::pair<std::string, std::string>> cases{
        {"/Applications/Marnow.app/Contents/MacOS/marnow-helper",
         "sudo sh -c 'nohup /Applications/Marnow.app/Contents/MacOS/marnow-helper "
         ">>/var/log/marnow-helper.log "
         "2>&1 &'"},
        {"/opt/My Apps/Marnow.app/Contents/MacOS/marnow-helper",
         "sudo sh -c 'nohup '\\''/opt/My Apps/Marnow.app/Contents/MacOS/marnow-helper'\\'' "
         ">>/var/log/marnow-helper.log 2>&1 &'"},
    };
    for (const auto& [executable, command] : cases) {
        EXPECT_EQ(SMAppServiceHelper::manualStartCommand(executable), command) << executable;
    }
}

TEST_F(HelperRegistrarsTest, TheSystemdUnitIsWrittenReloadedAndEnabled) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "registering needs root";
    }
    SystemdHelperRegistrar registrar(settings_);
    EXPECT_EQ(registrar.status(), HelperStatus::notRegistered);
    EXPECT_EQ(calls(), "") << "no unit file: systemctl is not asked";

    registrar.registerService();
    EXPECT_EQ(calls(), "daemon-reload\nenable --now com.tandry.quillon.helper.service\n");
    struct stat st {};
    ASSERT_EQ(::stat(unitFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    const std::string unit = test::readFile(unitFile());
    EXPECT_NE(unit.find("\nExecStart=\"" + bundle_ + "/Contents/MacOS/marnow-helper\"\n"), std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nType=simple\n"), std::string::npos);
    EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos);
    // A stop, restart or crash of the helper signals the helper alone (its
    // root jobs run on and the next helper adopts them), and a crash is
    // followed by a new start.
    EXPECT_NE(unit.find("\nKillMode=process\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;

    EXPECT_EQ(registrar.status(), HelperStatus::enabled);
    EXPECT_EQ(
        ::system(("'" + settings_.systemctlPath + "' disable com.tandry.quillon.helper.service").c_str()), 0);
    EXPECT_EQ(registrar.status(), HelperStatus::requiresApproval) << "an administrator disabled it";
    test::writeFile(standin_ + "/state", "com.tandry.quillon.helper.service masked\n", 0644);
    EXPECT_EQ(registrar.status(), HelperStatus::unknown);
    const std::string last = "is-enabled com.tandry.quillon.helper.service\n";
    EXPECT_EQ(calls().substr(calls().size() - last.size()), last);

    // Without the bundle's property list the service is not known.
    ASSERT_EQ(::unlink((bundle_ + "/Contents/Library/LaunchDaemons/" + kPlistName).c_str()), 0);
    EXPECT_EQ(registrar.status(), HelperStatus::notFound);
}

TEST_F(HelperRegistrarsTest, OnlyTheProgramTheTrustCheckJudgesIsRegistered) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "registering needs root";
    }
    // Another program in the bundle, and links to each program.
    ASSERT_EQ(::mkdir((bundle_ + "/Contents/Resources").c_str(), 0755), 0);
    test::writeFile(bundle_ + "/Contents/Resources/other", "#!/bin/sh\n", 0755);
    ASSERT_EQ(::symlink("marnow-helper", (bundle_ + "/Contents/MacOS/alias").c_str()), 0);
    ASSERT_EQ(::symlink("../Resources/other", (bundle_ + "/Contents/MacOS/elsewhere").c_str()), 0);
    const std::string registry = settings_.registryDirectory + "/com.tandry.quillon.helper.plist.json";
    struct Case {
        std::string program;
        bool registers;
    };
    const Case cases[] = {
        {"Contents/MacOS/marnow-helper", true}, {"Contents/MacOS/alias", true},
        {"Contents/Resources/other", false},    {"Contents/MacOS/elsewhere", false},
        {"Contents/MacOS/missing", false},
    };
    for (const Case& c : cases) {
        writePlist(helperPlist("com.tandry.quillon.helper", c.program));
        for (const bool systemd : {true, false}) {
            ::unlink(unitFile().c_str());
            ::unlink(registry.c_str());
            ::unlink((standin_ + "/calls").c_str());
            std::optional<std::string> error;
            try {
                if (systemd) {
                    SystemdHelperRegistrar(settings_).registerService();
                } else {
                    RegistryFileHelperRegistrar(settings_).registerService();
                }
            } catch (const HelperRegistrarError& thrown) {
                error = thrown.what();
            }
            const std::string name = c.program + (systemd ? " (systemd)" : " (registry)");
            if (c.registers) {
                EXPECT_EQ(error, std::nullopt) << name;
                if (systemd) {
                    // The file that was judged, whatever link the list names.
                    EXPECT_NE(test::readFile(unitFile())
                                  .find("\nExecStart=\"" + bundle_ + "/Contents/MacOS/marnow-helper\"\n"),
                              std::string::npos)
                        << name;
                }
                continue;
            }
            EXPECT_EQ(error, "BundleProgram " + c.program +
                                 " is not the helper program that is checked before registering "
                                 "(Contents/MacOS/marnow-helper); nothing was registered [posix 22]")
                << name;
            EXPECT_FALSE(test::exists(unitFile())) << name;
            EXPECT_FALSE(test::exists(registry)) << name;
            EXPECT_EQ(calls(), "") << name;
        }
    }

    // What the owner reads: the registration's failure, nothing registered.
    writePlist(helperPlist("com.tandry.quillon.helper", "Contents/Resources/other"));
    const RootHelperRegistration registration(
        std::make_shared<SystemdHelperRegistrar>(settings_),
        [this] { return RootHelperRegistration::checkBundle(bundle_); }, [] {},
        [] { return std::optional<std::string>(); });
    EXPECT_EQ(
        registration.registerHelper(),
        Outcome::failed("BundleProgram Contents/Resources/other is not the helper program that is checked "
                        "before registering (Contents/MacOS/marnow-helper); nothing was registered "
                        "[posix 22]"));
    EXPECT_FALSE(test::exists(unitFile()));
}

TEST_F(HelperRegistrarsTest, SystemctlFailuresAndNonRootRegistrationsAreErrors) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "registering needs root";
    }
    SystemdHelperRegistrar registrar(settings_);
    test::writeFile(standin_ + "/fail-enable", "5\nFailed to enable unit: Unit file is masked.\nmore\n",
                    0644);
    try {
        registrar.registerService();
        ADD_FAILURE() << "enable failed";
    } catch (const HelperRegistrarError& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to enable unit: Unit file is masked. [systemctl 5]");
    }
    settings_.systemctlPath = dir_.file("no-systemctl");
    try {
        SystemdHelperRegistrar(settings_).registerService();
        ADD_FAILURE() << "no systemctl";
    } catch (const HelperRegistrarError& error) {
        EXPECT_EQ(error.domain(), "systemctl");
        EXPECT_NE(std::string(error.what()).find("cannot run " + settings_.systemctlPath), std::string::npos);
    }

    ASSERT_EQ(::unlink(unitFile().c_str()), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string denied = errnoText(EACCES) + " [posix 13]";
    for (const bool systemd : {true, false}) {
        const int status = test::runAsUnprivileged([&] {
            try {
                if (systemd) {
                    SystemdHelperRegistrar(settings_).registerService();
                } else {
                    RegistryFileHelperRegistrar(settings_).registerService();
                }
            } catch (const HelperRegistrarError& error) {
                return std::string(error.what()) == denied ? 0 : 1;
            }
            return 2;
        });
        EXPECT_EQ(status, 0) << (systemd ? "systemd" : "registry");
    }
    EXPECT_FALSE(test::exists(unitFile()));
    EXPECT_FALSE(test::exists(settings_.registryDirectory));
}

TEST_F(HelperRegistrarsTest, TheRegistryFileHoldsTheStatus) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "registering needs root";
    }
    RegistryFileHelperRegistrar registrar(settings_);
    EXPECT_EQ(registrar.status(), HelperStatus::notRegistered);
    registrar.registerService();
    const std::string file = settings_.registryDirectory + "/com.tandry.quillon.helper.plist.json";
    EXPECT_EQ(test::readFile(file), "{\"status\":1}\n");
    EXPECT_EQ(registrar.status(), HelperStatus::enabled);
    EXPECT_EQ(calls(), "") << "nothing is started";

    const std::vector<std::pair<std::string, HelperStatus>> cases{
        {"{\"status\":2}", HelperStatus::requiresApproval},
        {"{\"status\":0}", HelperStatus::notRegistered},
        {"{\"status\":3}", HelperStatus::notFound},
        {"{\"status\":9}", HelperStatus::unknown},
        {"{\"status\":\"1\"}", HelperStatus::unknown},
        {"[1]", HelperStatus::unknown},
        {"{\"status\":", HelperStatus::unknown},
    };
    for (const auto& [bytes, status] : cases) {
        test::writeFile(file, bytes, 0644);
        EXPECT_EQ(registrar.status(), status) << bytes;
    }
    ASSERT_EQ(::unlink((bundle_ + "/Contents/Library/LaunchDaemons/" + kPlistName).c_str()), 0);
    EXPECT_EQ(registrar.status(), HelperStatus::notFound);
}

TEST_F(HelperRegistrarsTest, TheUnitQuotesItsExecutableAndPassesSystemdsOwnCheck) {
    // What systemd cannot take in an executable's name has no unit.
    for (const std::string path : {"relative/marnow-helper", "/a/b\nExecStartPre=/bin/evil", "/a/\"b\"/c",
                                   "/a/b\\c", "/a/b'c", "/a/\x7f"}) {
        EXPECT_EQ(SMAppServiceHelper::unitText(path), std::nullopt) << path;
    }

    const std::string folder = dir_.file("A 100% $HOME app");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string executable = folder + "/marnow-helper";
    test::writeFile(executable, "#!/bin/sh\n", 0755);
    const auto unit = SMAppServiceHelper::unitText(executable);
    ASSERT_TRUE(unit);
    EXPECT_NE(unit->find("\nExecStart=\"" + dir_.path() + "/A 100%% $HOME app/marnow-helper\"\n"),
              std::string::npos)
        << *unit;

    if (::access("/usr/bin/systemd-analyze", X_OK) != 0 && ::access("/bin/systemd-analyze", X_OK) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    const std::string path = units_ + "/com.tandry.quillon.helper.service";
    test::writeFile(path, *unit, 0644);
    EXPECT_EQ(std::system(("systemd-analyze verify '" + path + "' 2>&1").c_str()), 0) << *unit;
    // The check notices a path that does not name the executable.
    test::writeFile(path, *SMAppServiceHelper::unitText(folder + "/missing"), 0644);
    EXPECT_NE(std::system(("systemd-analyze verify '" + path + "' >/dev/null 2>&1").c_str()), 0);
}

}  // namespace
}  // namespace marnow
