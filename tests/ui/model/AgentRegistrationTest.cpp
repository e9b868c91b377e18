#include "MarnowUI/model/AgentRegistration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MarnowPlatform/helper/Systemctl.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow::ui {
namespace {

using Outcome = RegistrationOutcome;
const std::string kPlist = "com.tandry.quillon.agent.plist";
const std::string kUnit = "com.tandry.quillon.agent.service";

// ---- The decisions, against a scripted service ----

struct ScriptedService final : AgentService {
    std::vector<std::int64_t> statuses;  // answered in order; the last one repeats
    // When set, both registerService and unregisterService throw it.
    std::optional<HelperRegistrarError> error;
    // Mutable because status() is const yet has to advance through the script.
    mutable std::size_t reads = 0;
    int registrations = 0;
    int unregistrations = 0;

    // The index is capped at the last entry: {0, 1} answers 0, 1, 1 and so on, while reads keeps
    // counting past the end. The list must hold at least one value before status() is called,
    // since size() - 1 wraps around on an empty one.
    std::int64_t status() const override { return statuses[std::min(reads++, statuses.size() - 1)]; }
    // The call is counted before the throw, so an attempt that was refused still shows up in the
    // count.
    void registerService() override {
        ++registrations;
        if (error) {
            throw *error;
        }
    }
    void unregisterService() override {
        ++unregistrations;
        if (error) {
            throw *error;
        }
    }
};

// Registering reads the status, acts only on notRegistered or on notFound with a good bundle, and
// then reads the status again. The second reading decides the outcome, not the mere return of the
// call.
TEST(AgentRegistration, RegisteringNeverActsOnAStateItDoesNotKnow) {
    // The expected text is the message followed by the error's domain and code in brackets, here
    // "[systemctl 5]".
    const HelperRegistrarError refused("Failed to enable unit: Unit file is masked.", "systemctl", 5);
    const std::string refusedText = "Failed to enable unit: Unit file is masked. [systemctl 5]";
    const std::string notFoundPrefix =
        "The background service reports notFound for " + kPlist + " and the bundle check failed: ";
    struct Case {
        const char* name;
        // The first number answers the reading before registering, the second the one after it.
        // Cases that must stop early list just one.
        std::vector<std::int64_t> statuses;
        std::optional<std::string> bundleProblem;
        bool throws;
        Outcome expected;
        int registrations;
    };
    // With {0, 1} the first reading is notRegistered, the service is called once and the second
    // reading gives registered. If that call throws, the same numbers give alreadyEnabled, because
    // the agent is on although this call did not succeed. The error text appears only when the
    // second reading is still 0. For {7} and {-1} the service must not be called at all.
    const std::vector<Case> cases{
        {"enabled", {1}, std::nullopt, false, Outcome::alreadyEnabled(), 0},
        {"waiting for approval", {2}, std::nullopt, false, Outcome::requiresApproval(), 0},
        {"registered", {0, 1}, std::nullopt, false, Outcome::registered(), 1},
        {"registered but waiting", {0, 2}, std::nullopt, false, Outcome::requiresApproval(), 1},
        {"returned, still not registered",
         {0, 0},
         std::nullopt,
         false,
         Outcome::failed("register() returned but the status is notRegistered"),
         1},
        {"returned, then not found",
         {0, 3},
         std::nullopt,
         false,
         Outcome::failed("register() returned but the status is notFound"),
         1},
        {"returned, then unknown",
         {0, 9},
         std::nullopt,
         false,
         Outcome::failed("register() returned but the status is unknown"),
         1},
        {"threw, yet enabled", {0, 1}, std::nullopt, true, Outcome::alreadyEnabled(), 1},
        {"threw, waiting", {0, 2}, std::nullopt, true, Outcome::requiresApproval(), 1},
        {"threw", {0, 0}, std::nullopt, true, Outcome::failed(refusedText), 1},
        {"not found, good bundle", {3, 1}, std::nullopt, false, Outcome::registered(), 1},
        {"not found, bad bundle",
         {3},
         kPlist + " does not name com.tandry.quillon.agent",
         false,
         Outcome::failed(notFoundPrefix + kPlist + " does not name com.tandry.quillon.agent"),
         0},
        {"status 7",
         {7},
         std::nullopt,
         false,
         Outcome::failed("agent status is unknown to this build; not registering blind"),
         0},
        {"status -1",
         {-1},
         std::nullopt,
         false,
         Outcome::failed("agent status is unknown to this build; not registering blind"),
         0},
    };
    for (const Case& c : cases) {
        auto service = std::make_shared<ScriptedService>();
        service->statuses = c.statuses;
        if (c.throws) {
            service->error = refused;
        }
        int checks = 0;
        // The lambda refers to the loop's case and counter, so the registration must not outlive
        // this iteration.
        const AgentRegistration registration(service, nullptr, [&] {
            ++checks;
            return c.bundleProblem;
        });
        EXPECT_EQ(registration.registerAgent(), c.expected) << c.name;
        EXPECT_EQ(service->registrations, c.registrations) << c.name;
        // Status 3 is notFound. The other first readings must leave the bundle alone.
        EXPECT_EQ(checks, c.statuses.front() == 3 ? 1 : 0)
            << c.name << ": the bundle is checked only for notFound";
    }
}

// Only notRegistered (0) and notFound (3) skip the service. An unknown status such as 7 still
// leads to a call, unlike registering, which refuses it.
TEST(AgentRegistration, UnregisteringSkipsOnlyWhatWasNeverRegistered) {
    const HelperRegistrarError refused("Access denied", "systemctl", 1);
    struct Case {
        std::int64_t status;
        bool throws;
        Outcome expected;
        int calls;
    };
    const std::vector<Case> cases{
        {0, false, Outcome::wasNotRegistered(), 0},
        {3, false, Outcome::wasNotRegistered(), 0},
        {1, false, Outcome::unregistered(), 1},
        {2, false, Outcome::unregistered(), 1},
        {7, false, Outcome::unregistered(), 1},
        {1, true, Outcome::failed("Access denied [systemctl 1]"), 1},
    };
    for (const Case& c : cases) {
        auto service = std::make_shared<ScriptedService>();
        service->statuses = {c.status};
        if (c.throws) {
            service->error = refused;
        }
        // No bundle check is supplied, as unregistering needs none, even for status 3.
        const AgentRegistration registration(service, nullptr, nullptr);
        EXPECT_EQ(registration.unregisterAgent(), c.expected) << c.status;
        EXPECT_EQ(service->unregistrations, c.calls) << c.status;
        EXPECT_EQ(service->reads, 1U) << "the status is not read again";
    }
}

TEST(AgentRegistration, StatusValuesAndWords) {
    // Only 0 to 3 have a meaning of their own. The neighbour 4, the distant 7 and the negative -1
    // all fall to unknown.
    const std::vector<std::pair<std::int64_t, AgentStatus>> values{
        {0, AgentStatus::notRegistered}, {1, AgentStatus::enabled}, {2, AgentStatus::requiresApproval},
        {3, AgentStatus::notFound},      {4, AgentStatus::unknown}, {7, AgentStatus::unknown},
        {-1, AgentStatus::unknown}};
    for (const auto& [value, status] : values) {
        auto service = std::make_shared<ScriptedService>();
        service->statuses = {value};
        EXPECT_EQ(AgentRegistration(service, nullptr, nullptr).status(), status) << value;
    }
    EXPECT_EQ(word(AgentStatus::requiresApproval), "requiresApproval");
    EXPECT_EQ(Outcome::failed("x"), Outcome::failed("x"));
    // Two failures are equal only if their texts are equal. The outcome tables rely on this to
    // compare messages as well as kinds.
    EXPECT_NE(Outcome::failed("x"), Outcome::failed("y"));
    EXPECT_EQ(Outcome::wasNotRegistered().word(), "wasNotRegistered");
    // Code 13 is EACCES, so the system's own wording for it is expected in front of the domain and
    // code.
    EXPECT_EQ(AgentRegistration::errorText(HelperRegistrarError::posix(13)), "Permission denied [posix 13]");
    int opened = 0;
    // The second constructor argument is what openSettings runs, once per call. The service has no
    // scripted statuses here, so this path must not read the status.
    AgentRegistration(
        std::make_shared<ScriptedService>(), [&] { ++opened; }, nullptr)
        .openSettings();
    EXPECT_EQ(opened, 1);
}

// ---- The bundle ----

std::string agentPlist(const std::string& label, const std::string& program, const std::string& more = "") {
    // The values go in without XML escaping, so callers must pass text that needs none. The last
    // argument lands inside the dict and has to be complete key and value pairs.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
           "version=\"1.0\"><dict><key>Label</key><string>" +
           label + "</string><key>BundleProgram</key><string>" + program +
           "</string><key>RunAtLoad</key><true/>" + more + "</dict></plist>\n";
}

// Provides a bundle with its folders and program but no property list, so that each test decides
// what the list says.
class AgentBundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The space and the percent sign are deliberate: both have a meaning in a systemd unit,
        // and the unit test below expects them to be quoted and doubled.
        bundle_ = dir_.file("My 100% Apps/Marnow.app");
        ASSERT_EQ(::mkdir(dir_.file("My 100% Apps").c_str(), 0755), 0);
        for (const auto& folder :
             {bundle_, bundle_ + "/Contents", bundle_ + "/Contents/MacOS", bundle_ + "/Contents/Library",
              bundle_ + "/Contents/Library/LaunchAgents"}) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        }
        test::writeFile(bundle_ + "/Contents/MacOS/marnowd", "#!/bin/sh\n", 0755);
        // This file exists but lacks the execute bit, which separates "not an executable" from
        // "missing" in the cases below.
        test::writeFile(bundle_ + "/Contents/MacOS/notes.txt", "not a program\n", 0644);
    }
    void writePlist(const std::string& bytes) {
        test::writeFile(bundle_ + "/Contents/Library/LaunchAgents/" + kPlist, bytes, 0644);
    }

    test::TempDir dir_{"agent-bundle"};
    std::string bundle_;
};

// A usable list is a readable plist with a dict at its root, the expected Label, and a
// BundleProgram that stays inside the bundle and names an executable file. Each group of cases
// breaks one of these and expects that problem's own text.
TEST_F(AgentBundleTest, TheBundleMustCarryAUsableAgentPropertyList) {
    const std::string unreadable = "missing or unreadable Contents/Library/LaunchAgents/" + kPlist;
    const std::string notNamed = kPlist + " does not name com.tandry.quillon.agent";
    const std::string notRelative = kPlist + " has no bundle-relative BundleProgram";
    EXPECT_EQ(AgentRegistration::checkBundle(bundle_), unreadable) << "no file";
    // "Contents/MacOS/../MacOS/marnowd" leads to the real program and is still refused, because
    // the path is judged by its components and not by where it ends. "Contents/MacOS" has the
    // execute bit, but as a folder it does not count as a program.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {agentPlist("com.tandry.quillon.agent", "Contents/MacOS/marnowd"), std::nullopt},
        {"", unreadable},
        {"{\"Label\":\"com.tandry.quillon.agent\"}", unreadable},
        {"<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", unreadable},
        {"<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>BundleProgram</key>"
         "<string>Contents/MacOS/marnowd</string></dict></plist>",
         notNamed},
        {agentPlist("com.tandry.quillon.helper", "Contents/MacOS/marnowd"), notNamed},
        {agentPlist("com.tandry.quillon.agent", "../x"), notRelative},
        {agentPlist("com.tandry.quillon.agent", "/x"), notRelative},
        {agentPlist("com.tandry.quillon.agent", "Contents/MacOS/../MacOS/marnowd"), notRelative},
        {"<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key>"
         "<string>com.tandry.quillon.agent</string><key>BundleProgram</key><integer>1</integer></dict></"
         "plist>",
         notRelative},
        {agentPlist("com.tandry.quillon.agent", "Contents/MacOS/notes.txt"),
         "BundleProgram Contents/MacOS/notes.txt is not an executable"},
        {agentPlist("com.tandry.quillon.agent", "Contents/MacOS"),
         "BundleProgram Contents/MacOS is not an executable"},
        {agentPlist("com.tandry.quillon.agent", "Contents/MacOS/missing"),
         "BundleProgram Contents/MacOS/missing is not an executable"},
    };
    // Only the property list changes between rounds; the rest of the bundle stays as SetUp left
    // it.
    for (const auto& [bytes, problem] : cases) {
        writePlist(bytes);
        EXPECT_EQ(AgentRegistration::checkBundle(bundle_), problem) << bytes;
    }
}

// ---- Register, status and unregister through the live services ----

class AgentServicesTest : public AgentBundleTest {
  protected:
    // The base SetUp has to run first, because writePlist needs the LaunchAgents folder it
    // creates.
    void SetUp() override {
        AgentBundleTest::SetUp();
        // KeepAlive is what later puts Restart=on-failure into the unit.
        writePlist(
            agentPlist("com.tandry.quillon.agent", "Contents/MacOS/marnowd", "<key>KeepAlive</key><true/>"));
        standin_ = dir_.file("systemctl-standin");
        ASSERT_EQ(::mkdir(standin_.c_str(), 0755), 0);
        // The script is copied into the test's own folder because its call log and the fail- files
        // sit beside it. Each test therefore gets a separate log and its own failures.
        test::writeFile(standin_ + "/systemctl",
                        test::readFile(std::string(MARNOW_SOURCE_DIR) + "/tools/systemctl-standin/systemctl"),
                        0755);
        settings_.bundle = bundle_;
        settings_.systemctlPath = standin_ + "/systemctl";
        settings_.systemctlEnvironment = Systemctl::baseEnvironment();
        settings_.unitDirectory = dir_.file("config/systemd/user");
        settings_.registryDirectory = dir_.file("state/com.tandry.quillon/service-management");
        settings_.systemdRuntimeDirectory = dir_.path();  // "systemd runs"
    }
    // A log that does not exist counts as no calls, so tests can compare with an empty string
    // before systemctl has run.
    std::string calls() const {
        return test::exists(standin_ + "/calls") ? test::readFile(standin_ + "/calls") : std::string();
    }
    // A test that alters settings_ must do so before calling this, as the service is made from the
    // settings at this point. The bundle path is captured by value, so the check does not depend
    // on the fixture.
    AgentRegistration registration() const {
        const std::string bundle = bundle_;
        return AgentRegistration(SMAppServiceAgent::make(settings_), nullptr,
                                 [bundle] { return AgentRegistration::checkBundle(bundle); });
    }

    std::string standin_;
    AgentServiceSettings settings_;
};

TEST_F(AgentServicesTest, TheSystemdUserUnitIsWrittenEnabledDisabledAndRemoved) {
    // Confirms that the factory chose systemd. Without this the statuses below could come from the
    // registry instead.
    ASSERT_TRUE(std::dynamic_pointer_cast<SystemdAgentService>(SMAppServiceAgent::make(settings_)));
    const AgentRegistration agent = registration();
    const std::string unit = settings_.unitDirectory + "/" + kUnit;
    EXPECT_EQ(agent.status(), AgentStatus::notRegistered);
    EXPECT_EQ(calls(), "") << "no unit file: systemctl is not asked";

    EXPECT_EQ(agent.registerAgent(), Outcome::registered());
    // The reload comes before enable so that systemd knows the unit file just written. The
    // is-enabled call is the second status reading; the first one left no trace because there was
    // no unit file yet.
    EXPECT_EQ(calls(),
              "--user daemon-reload\n--user enable --now " + kUnit + "\n--user is-enabled " + kUnit + "\n");
    const std::string text = test::readFile(unit);
    // A percent sign starts a specifier in a unit file, so "100%" must appear as "100%%". The
    // quotes keep the path with its space together as one word.
    EXPECT_NE(
        text.find("\nExecStart=\"" + dir_.path() + "/My 100%% Apps/Marnow.app/Contents/MacOS/marnowd\"\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nWantedBy=default.target\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(unit.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits together with the setuid, setgid
    // and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    EXPECT_EQ(agent.status(), AgentStatus::enabled);
    EXPECT_EQ(agent.registerAgent(), Outcome::alreadyEnabled());

    // Switched off by hand: waiting for the owner, as in Login Items.
    ASSERT_EQ(std::system(("'" + settings_.systemctlPath + "' --user disable " + kUnit).c_str()), 0);
    // A unit file that exists but is disabled reads as requiresApproval. Registering then leaves
    // it off and does not enable it again over the user's choice.
    EXPECT_EQ(agent.status(), AgentStatus::requiresApproval);
    EXPECT_EQ(agent.registerAgent(), Outcome::requiresApproval());

    ::unlink((standin_ + "/calls").c_str());
    EXPECT_EQ(agent.unregisterAgent(), Outcome::unregistered());
    // The log was removed just before, so it holds this call alone: one status reading, the
    // disable, and a final reload that lets systemd forget the removed unit.
    EXPECT_EQ(calls(),
              "--user is-enabled " + kUnit + "\n--user disable --now " + kUnit + "\n--user daemon-reload\n");
    EXPECT_FALSE(test::exists(unit));
    EXPECT_EQ(agent.status(), AgentStatus::notRegistered);
    EXPECT_EQ(agent.unregisterAgent(), Outcome::wasNotRegistered());
}

TEST_F(AgentServicesTest, SystemctlAnswersItCannotReadAreUnknownAndItsFailuresAreTexts) {
    const AgentRegistration agent = registration();
    // The first line of a fail- file is the exit status and the rest is the error output, which
    // comes back as "text [systemctl 1]".
    test::writeFile(standin_ + "/fail-enable", "1\nFailed to connect to bus: No medium found\n", 0644);
    EXPECT_EQ(agent.registerAgent(),
              Outcome::failed("Failed to connect to bus: No medium found [systemctl 1]"));
    // The unit is there, but the user's manager cannot be reached.
    test::writeFile(standin_ + "/fail-is-enabled", "1\nFailed to connect to bus: No medium found\n", 0644);
    // An is-enabled call that fails this way must not pass for "disabled". Reading it as unknown
    // keeps registering from acting on a guess.
    EXPECT_EQ(agent.status(), AgentStatus::unknown);
    EXPECT_EQ(agent.registerAgent(),
              Outcome::failed("agent status is unknown to this build; not registering blind"));
    test::writeFile(standin_ + "/fail-disable", "1\nFailed to connect to bus: No medium found\n", 0644);
    // Unregistering goes ahead despite the unknown status, so it gets as far as disable and
    // reports that failure.
    EXPECT_EQ(agent.unregisterAgent(),
              Outcome::failed("Failed to connect to bus: No medium found [systemctl 1]"));
    // The kept file also allows another try: without a unit the status would be notRegistered and
    // unregistering would skip the service.
    EXPECT_TRUE(test::exists(settings_.unitDirectory + "/" + kUnit)) << "a failed disable keeps the unit";

    // Without the agent's property list Service Management does not know it.
    ::unlink((bundle_ + "/Contents/Library/LaunchAgents/" + kPlist).c_str());
    // The unit file is still in place here, so the missing property list outweighs it.
    EXPECT_EQ(agent.status(), AgentStatus::notFound);
    // This time the real checkBundle supplies the second half of the message.
    EXPECT_EQ(
        agent.registerAgent(),
        Outcome::failed("The background service reports notFound for " + kPlist +
                        " and the bundle check failed: missing or unreadable Contents/Library/LaunchAgents/" +
                        kPlist));
}

TEST_F(AgentServicesTest, TheRegistryKeepsTheStatusWhenAskedForOrWithoutSystemd) {
    // Pointing at a folder that does not exist stands for a machine without systemd.
    settings_.systemdRuntimeDirectory = dir_.file("no-systemd");
    ASSERT_TRUE(std::dynamic_pointer_cast<RegistryFileAgentService>(SMAppServiceAgent::make(settings_)));
    const AgentRegistration agent = registration();
    const std::string file = settings_.registryDirectory + "/com.tandry.quillon.agent.plist.json";
    EXPECT_EQ(agent.status(), AgentStatus::notRegistered);
    EXPECT_EQ(agent.registerAgent(), Outcome::registered());
    // The record stores the raw number, and 1 is enabled.
    EXPECT_EQ(test::readFile(file), "{\"status\":1}\n");
    EXPECT_EQ(agent.unregisterAgent(), Outcome::unregistered());
    // Unregistering deletes the record instead of writing 0, so a missing file means
    // notRegistered.
    EXPECT_FALSE(test::exists(file));

    test::writeFile(settings_.registryDirectory + "/require-approval", "", 0644);
    // The marker file turns a new registration into one that waits, and the later status call
    // still reports it.
    EXPECT_EQ(agent.registerAgent(), Outcome::requiresApproval());
    EXPECT_EQ(agent.status(), AgentStatus::requiresApproval);

    test::writeFile(file, "{\"status\":7}", 0600);
    EXPECT_EQ(agent.status(), AgentStatus::unknown);
    EXPECT_EQ(agent.registerAgent(),
              Outcome::failed("agent status is unknown to this build; not registering blind"));
    EXPECT_EQ(agent.unregisterAgent(), Outcome::unregistered());
    EXPECT_EQ(calls(), "") << "the registry never runs systemctl";

    // MARNOW_SERVICE_REGISTRY chooses the registry even where systemd runs.
    ::setenv("MARNOW_SERVICE_REGISTRY", dir_.file("chosen").c_str(), 1);
    // The variable is read while the settings are built, so it is set just around this call and
    // cleared at once to keep it from reaching other tests.
    const AgentServiceSettings production = AgentServiceSettings::production(bundle_);
    ::unsetenv("MARNOW_SERVICE_REGISTRY");
    EXPECT_TRUE(production.registryRequested);
    EXPECT_EQ(production.registryDirectory, dir_.file("chosen"));
    // The copy claims that systemd runs, which would normally select the unit service. Getting the
    // registry service shows that registryRequested takes precedence.
    auto chosen = production;
    chosen.systemdRuntimeDirectory = dir_.path();
    EXPECT_TRUE(std::dynamic_pointer_cast<RegistryFileAgentService>(SMAppServiceAgent::make(chosen)));
}

TEST_F(AgentServicesTest, TheUnitPassesSystemdsOwnCheck) {
    // Each path breaks one rule: not absolute, a newline, double quotes, a backslash. The newline
    // would otherwise begin a directive of its own in the unit. For such paths no text is produced
    // at all, rather than an escaped one.
    for (const std::string path :
         {"relative/marnowd", "/a/b\nExecStartPre=/bin/evil", "/a/\"b\"/c", "/a/b\\c"}) {
        EXPECT_EQ(SMAppServiceAgent::unitText(path, false), std::nullopt) << path;
    }
    const auto plain = SMAppServiceAgent::unitText("/opt/Marnow.app/Contents/MacOS/marnowd", false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->find("Restart="), std::string::npos) << "kept alive only when the list says so";

    // The checks above need no tool and have already run when the test is skipped.
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0 && ::access("/bin/systemd-analyze", X_OK) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    const std::string path = dir_.file(kUnit);
    // The file carries the unit's real name because systemd-analyze takes the unit name from it.
    // The path points at the fixture's executable marnowd, since the tool also looks for the
    // program in ExecStart.
    test::writeFile(path, *SMAppServiceAgent::unitText(bundle_ + "/Contents/MacOS/marnowd", true), 0644);
    EXPECT_EQ(std::system(("systemd-analyze verify '" + path + "' 2>&1").c_str()), 0) << test::readFile(path);
}

}  // namespace
}  // namespace marnow::ui
