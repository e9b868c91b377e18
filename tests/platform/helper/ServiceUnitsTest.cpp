// The [Service] sections of the two units the product writes: the
// privileged helper's system unit and the scheduler's user unit. A job is a
// child of marnowd (a root job one of marnow-helper) and stays in the unit's
// control group, so the kill mode decides whether a restart ends every job.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "MarnowPlatform/helper/HelperRegistrars.hpp"
#include "MarnowPlatform/helper/SMAppServiceAgent.hpp"

namespace marnow {
namespace {

// The lines of a unit's [Service] section, in order.
std::vector<std::string> serviceSection(const std::string& unit) {
    std::vector<std::string> lines;
    std::istringstream in(unit);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() == '[') {
            inside = line == "[Service]";
        } else if (inside && !line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(ServiceUnitsTest, OnlyTheServiceItselfIsSignalledAndACrashIsRestarted) {
    struct Case {
        const char* name;
        std::optional<std::string> unit;
        std::vector<std::string> service;
    };
    const Case cases[] = {
        {"the helper",
         SMAppServiceHelper::unitText("/Applications/Marnow.app/Contents/MacOS/marnow-helper"),
         {"Type=simple", "ExecStart=\"/Applications/Marnow.app/Contents/MacOS/marnow-helper\"",
          "KillMode=process", "Restart=on-failure"}},
        {"the scheduler, kept alive",
         SMAppServiceAgent::unitText("/Applications/Marnow.app/Contents/MacOS/marnowd", true),
         {"Type=simple", "ExecStart=\"/Applications/Marnow.app/Contents/MacOS/marnowd\"", "KillMode=process",
          "Restart=on-failure"}},
        {"the scheduler, not kept alive",
         SMAppServiceAgent::unitText("/Applications/Marnow.app/Contents/MacOS/marnowd", false),
         {"Type=simple", "ExecStart=\"/Applications/Marnow.app/Contents/MacOS/marnowd\"",
          "KillMode=process"}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.unit) << c.name;
        EXPECT_EQ(serviceSection(*c.unit), c.service) << c.name << ":\n" << *c.unit;
    }
}

}  // namespace
}  // namespace marnow
