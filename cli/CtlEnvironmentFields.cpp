// The constructor and the process's variables: all a substitute environment
// needs. Kept apart from live() so that a program can build an environment
// without linking the live services (the MCP message fuzzer does).
#include <map>
#include <string>
#include <utility>

#include "cli/CtlEnvironment.hpp"
#include "core/Product.hpp"

extern char** environ;

namespace marnow {

CtlEnvironment::CtlEnvironment(std::string homeIn, std::function<CtlClock()> clockIn,
                               std::function<void(const std::string&)> outIn,
                               std::function<void(const std::string&)> errIn, bool isInteractiveIn,
                               std::function<std::optional<std::string>()> readLineIn,
                               std::function<void(double)> sleepIn,
                               std::function<PresenceAnswer(const std::string&)> ownerPresenceIn)
    : home(std::move(homeIn)),
      clock(std::move(clockIn)),
      out(std::move(outIn)),
      err(std::move(errIn)),
      isInteractive(isInteractiveIn),
      readLine(std::move(readLineIn)),
      sleep(std::move(sleepIn)),
      environment(processEnvironment()),
      helperSocketPath("/var/run/" + std::string(Product::helperLabel) + ".sock"),
      ownerPresence(std::move(ownerPresenceIn)) {}

std::map<std::string, std::string> CtlEnvironment::processEnvironment() {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        variables.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return variables;
}

}  // namespace marnow
