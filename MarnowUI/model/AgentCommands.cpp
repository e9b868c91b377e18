#include "MarnowUI/model/AgentCommands.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace marnow::ui {

std::optional<AgentCommands::Command> AgentCommands::find(const std::vector<std::string>& argv) {
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "--agent-status") {
            return Command::agentStatus;
        }
        if (argv[i] == "--register-agent") {
            return Command::registerAgent;
        }
        if (argv[i] == "--unregister-agent") {
            return Command::unregisterAgent;
        }
    }
    return std::nullopt;
}

std::string AgentCommands::quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char escape[12];
                    std::snprintf(escape, sizeof escape, "\\u{%X}", byte);
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string AgentCommands::outcomeLine(const RegistrationOutcome& outcome) {
    if (const std::string* failure = outcome.failure()) {
        return "failed(" + quoted(*failure) + ")";
    }
    return std::string(outcome.word());
}

int AgentCommands::exitStatus(const RegistrationOutcome& outcome) {
    if (outcome.failure() != nullptr) {
        return 1;
    }
    return outcome == RegistrationOutcome::requiresApproval() ? 2 : 0;
}

AgentCommands::Result AgentCommands::run(Command command, const AgentRegistration& registration) {
    switch (command) {
        case Command::agentStatus:
            return Result{std::string(word(registration.status())), 0};
        case Command::registerAgent: {
            const RegistrationOutcome outcome = registration.registerAgent();
            return Result{outcomeLine(outcome), exitStatus(outcome)};
        }
        case Command::unregisterAgent: {
            const RegistrationOutcome outcome = registration.unregisterAgent();
            return Result{outcomeLine(outcome), exitStatus(outcome)};
        }
    }
    return Result{"failed(\"unknown command\")", 1};
}

bool AgentCommands::writeLine(std::string_view text) {
    const std::string line = std::string(text) + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t wrote = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace marnow::ui
