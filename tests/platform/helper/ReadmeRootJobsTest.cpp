// What the README tells an owner about root job approvals and about starting
// the daemon without a service manager is what the code does: the groups
// that make an administrator, every reason the helper's log gives for a
// refusal, and where the app's registration of the daemon is kept.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/helper/SMAppServiceAgent.hpp"
#include "MarnowPlatform/linux/AdminGroup.hpp"
#include "MarnowPlatform/linux/LocalAuthority.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

std::string readme() {
    return test::readFile(std::string(MARNOW_SOURCE_DIR) + "/README.md");
}

// The README's text from `heading` to the next bold paragraph heading, with
// each line break a space.
std::string paragraphs(const std::string& text, const std::string& heading) {
    const auto start = text.find(heading);
    EXPECT_NE(start, std::string::npos) << heading;
    if (start == std::string::npos) {
        return {};
    }
    std::string part = text.substr(start, text.find("\n**", start + heading.size()) - start);
    for (char& c : part) {
        c = c == '\n' ? ' ' : c;
    }
    return part;
}

TEST(ReadmeRootJobsTest, TheApprovalStepNamesTheAdministratorsGroupsAndEveryRefusalReason) {
    const std::string step = paragraphs(readme(), "**4. Approve it to run as root, in the app.**");
    const auto& groups = AdminGroup::candidates;
    const std::string named = "the group `" + std::string(groups[0]) +
                              "`, or where there is no such group `" + std::string(groups[1]) +
                              "`, or else `" + std::string(groups[2]) + "`";
    EXPECT_NE(step.find(named), std::string::npos) << step;
    EXPECT_NE(step.find("Sudo rights from a sudoers file alone"), std::string::npos) << step;
    EXPECT_NE(step.find("sudo usermod -aG " + std::string(groups[0]) + " $USER"), std::string::npos) << step;

    using R = LocalAuthority::Refusal;
    for (const R reason :
         {R::badRequest, R::rule, R::unknownUser, R::root, R::noAdminGroup, R::notAdmin, R::password}) {
        if (reason == R::badRequest) {
            continue;  // the app never sends an empty name or password
        }
        EXPECT_NE(step.find("`reason=" + std::string(LocalAuthority::word(reason)) + "`"), std::string::npos)
            << LocalAuthority::word(reason);
    }
}

// The environment variables production() reads, set for one test and put
// back after it.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
        for (auto& [name, value] : values) {
            const char* old = ::getenv(name.c_str());
            saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            set(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            set(name, value);
        }
    }

  private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ReadmeRootJobsTest, WithoutAServiceManagerTheDaemonIsStartedAtEachLoginAndTheRecordIsWhereItSays) {
    const std::string text = paragraphs(readme(), "**Without a user service manager**");
    EXPECT_NE(text.find("at each login"), std::string::npos) << text;
    EXPECT_NE(text.find("```sh nohup marnowd >>~/marnowd.log 2>&1 & ```"), std::string::npos) << text;

    std::string record;
    {
        const ScopedEnvironment environment({{"HOME", "/home/alice"},
                                             {"XDG_STATE_HOME", std::nullopt},
                                             {"MARNOW_SERVICE_REGISTRY", std::nullopt}});
        const AgentServiceSettings settings = AgentServiceSettings::production(std::nullopt);
        record = settings.registryDirectory + "/" + SMAppServiceAgent::registryFileName();
    }
    ASSERT_EQ(record.rfind("/home/alice/", 0), 0u) << record;
    record = "`~/" + record.substr(std::string("/home/alice/").size()) + "`";
    EXPECT_NE(text.find(record), std::string::npos) << record << " in\n" << text;
    EXPECT_NE(text.find("`$XDG_STATE_HOME`"), std::string::npos) << text;
}

}  // namespace
}  // namespace marnow
