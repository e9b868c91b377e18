// The headless agent commands over the registry form of Service Management
// in a temporary folder.
#include "MarnowUI/model/AgentCommands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/TestSupport.hpp"

namespace marnow::ui {
namespace {

// A bundle and a file registry share one temporary folder. googletest builds a new fixture for
// each test, so a test starts with no registry record.
class AgentCommandsTest : public ::testing::Test {
  protected:
    // A bundle carrying the agent's property list and program.
    AgentCommandsTest() {
        const std::string bundle = dir_.file("Marnow.app");
        // Parents come before their children because mkdir creates one level per call.
        for (const std::string& folder :
             {bundle, bundle + "/Contents", bundle + "/Contents/MacOS", bundle + "/Contents/Library",
              bundle + "/Contents/Library/LaunchAgents"}) {
            ::mkdir(folder.c_str(), 0755);
        }
        marnow::test::writeFile(bundle + "/Contents/MacOS/marnowd", "#!/bin/sh\n", 0755);
        marnow::test::writeFile(bundle + "/Contents/Library/LaunchAgents/com.tandry.quillon.agent.plist",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                "<key>Label</key><string>com.tandry.quillon.agent</string>"
                                "<key>BundleProgram</key><string>Contents/MacOS/marnowd</string>"
                                "<key>RunAtLoad</key><true/></dict></plist>\n",
                                0644);
    }
    // The runtime directory names a folder the fixture does not create, which steers the factory
    // to the registry form instead of systemd. The null argument is the settings opener, which
    // these commands do not need, and the bundle check reports no problem.
    AgentRegistration registration() const {
        AgentServiceSettings settings;
        settings.bundle = dir_.file("Marnow.app");
        settings.registryDirectory = dir_.file("registry");
        settings.systemdRuntimeDirectory = dir_.file("no-systemd");
        settings.unitDirectory = dir_.file("units");
        return AgentRegistration(SMAppServiceAgent::make(settings), nullptr,
                                 [] { return std::optional<std::string>(); });
    }
    // The record's name is the property list's file name with .json added.
    std::string registryFile() const { return dir_.file("registry/com.tandry.quillon.agent.plist.json"); }

    marnow::test::TempDir dir_;
};

TEST_F(AgentCommandsTest, TheFirstAgentArgumentIsTheCommand) {
    using C = AgentCommands::Command;
    EXPECT_EQ(AgentCommands::find({"Marnow"}), std::nullopt);
    EXPECT_EQ(AgentCommands::find({"Marnow", "--help", "-psn_0_1234"}), std::nullopt);
    EXPECT_EQ(AgentCommands::find({"--agent-status"}), std::nullopt) << "the program path is not an argument";
    EXPECT_EQ(AgentCommands::find({"Marnow", "--agent-status", "--register-agent"}), C::agentStatus);
    // Position decides, not importance: "-x" is passed over as unknown, --register-agent is found
    // next, and the later --agent-status has no effect.
    EXPECT_EQ(AgentCommands::find({"Marnow", "-x", "--register-agent", "--agent-status"}), C::registerAgent);
    EXPECT_EQ(AgentCommands::find({"Marnow", "--unregister-agent"}), C::unregisterAgent);
    // A match must be exact, so neither other capitals nor an attached "=1" is accepted.
    EXPECT_EQ(AgentCommands::find({"Marnow", "--Agent-Status", "--agent-status=1"}), std::nullopt);
}

TEST_F(AgentCommandsTest, StatusRegisterAndUnregisterWriteOneLineWithTheirExitStatus) {
    using C = AgentCommands::Command;
    // One registration serves the whole sequence and its state lives in the registry folder, so
    // each expectation depends on the calls before it. Reordering the lines changes the expected
    // words.
    const AgentRegistration agent = registration();
    EXPECT_EQ(AgentCommands::run(C::agentStatus, agent), (AgentCommands::Result{"notRegistered", 0}));
    EXPECT_FALSE(marnow::test::exists(registryFile())) << "the status only reads";
    EXPECT_EQ(AgentCommands::run(C::unregisterAgent, agent), (AgentCommands::Result{"wasNotRegistered", 0}));
    EXPECT_EQ(AgentCommands::run(C::registerAgent, agent), (AgentCommands::Result{"registered", 0}));
    EXPECT_EQ(AgentCommands::run(C::registerAgent, agent), (AgentCommands::Result{"alreadyEnabled", 0}));
    EXPECT_EQ(AgentCommands::run(C::agentStatus, agent), (AgentCommands::Result{"enabled", 0}));
    EXPECT_EQ(AgentCommands::run(C::unregisterAgent, agent), (AgentCommands::Result{"unregistered", 0}));

    // An empty marker file is enough to make the next registration wait for approval. Registering
    // then exits with 2, while asking for the same state exits with 0, because the question itself
    // was answered.
    marnow::test::writeFile(dir_.file("registry/require-approval"), "", 0644);
    EXPECT_EQ(AgentCommands::run(C::registerAgent, agent), (AgentCommands::Result{"requiresApproval", 2}));
    EXPECT_EQ(AgentCommands::run(C::agentStatus, agent), (AgentCommands::Result{"requiresApproval", 0}));

    // Status 7 is outside the known values 0 to 3. Reading it still succeeds with "unknown" and 0,
    // but registering refuses to act and exits with 1.
    marnow::test::writeFile(registryFile(), "{\"status\":7}", 0600);
    EXPECT_EQ(AgentCommands::run(C::agentStatus, agent), (AgentCommands::Result{"unknown", 0}));
    EXPECT_EQ(AgentCommands::run(C::registerAgent, agent),
              (AgentCommands::Result{
                  "failed(\"agent status is unknown to this build; not registering blind\")", 1}));
}

TEST_F(AgentCommandsTest, AFailureIsOneEscapedLine) {
    // The quotes, the newline, the backslash and the escape character (0x1B) each come out as a
    // visible sequence, so even a message with line breaks stays on one line of output.
    EXPECT_EQ(AgentCommands::outcomeLine(RegistrationOutcome::failed("say \"no\"\nback\\slash\x1b")),
              "failed(\"say \\\"no\\\"\\nback\\\\slash\\u{1B}\")");
    EXPECT_EQ(AgentCommands::exitStatus(RegistrationOutcome::failed("x")), 1);
    EXPECT_EQ(AgentCommands::outcomeLine(RegistrationOutcome::failed("")), "failed(\"\")");
}

}  // namespace
}  // namespace marnow::ui
