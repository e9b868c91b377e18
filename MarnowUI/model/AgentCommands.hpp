// AgentCommands: the app's headless agent commands, run before any window
// exists: "--agent-status", "--register-agent" and "--unregister-agent".
// The first of them in argument order (after the program path) is the
// command; every other argument is left alone, and without one the app
// starts normally.
//
// Each command acts through AgentRegistration and yields one line and an
// exit status:
//   --agent-status       the status's case name ("notRegistered",
//                        "enabled", "requiresApproval", "notFound",
//                        "unknown"), always 0
//   --register-agent,    the outcome's case name: registered,
//   --unregister-agent   alreadyEnabled, unregistered, wasNotRegistered 0;
//                        requiresApproval 2; failed("<message>") 1, the
//                        message quoted with '"', '\' and control
//                        characters escaped, so the line stays one line
// writeLine() puts the text and a line feed on standard output in one
// write, unbuffered.
//
// The commands install no ledger signer and open no window. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MarnowUI/model/AgentRegistration.hpp"

namespace marnow::ui {

struct AgentCommands {
    AgentCommands() = delete;

    enum class Command { agentStatus, registerAgent, unregisterAgent };

    struct Result {
        std::string line;
        int exitStatus = 0;
        friend bool operator==(const Result&, const Result&) = default;
    };

    // The command of argv (argv[0] is the program and is not looked at).
    static std::optional<Command> find(const std::vector<std::string>& argv);

    static Result run(Command command, const AgentRegistration& registration);

    // "failed(\"…\")" and the case names.
    static std::string outcomeLine(const RegistrationOutcome& outcome);
    static int exitStatus(const RegistrationOutcome& outcome);
    // The message as a double-quoted literal.
    static std::string quoted(std::string_view text);

    // Text and "\n" in one write to standard output; false when it failed.
    static bool writeLine(std::string_view text);
};

}  // namespace marnow::ui
