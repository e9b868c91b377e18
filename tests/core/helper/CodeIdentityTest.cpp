#include "core/helper/CodeIdentity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/helper/HelperPeerPolicy.hpp"

namespace marnow {
namespace {

HelperPeerPolicy teamPolicy(const std::string& team) {
    HelperPeerPolicy policy;
    policy.teamId = team;
    policy.bundleId = "com.tandry.quillon";
    return policy;
}

TEST(CodeIdentity, EachIdentifierNamesItsPrograms) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(CodeIdentity::programNames("com.tandry.quillon"), (Names{"Marnow", "marnowd"}));
    EXPECT_EQ(CodeIdentity::programNames("com.tandry.quillon.ctl"), (Names{"marnowctl"}));
    EXPECT_EQ(CodeIdentity::programNames("com.tandry.quillon.exec"), (Names{"marnow-exec"}));
    EXPECT_EQ(CodeIdentity::programNames("com.tandry.quillon.helper"), (Names{"marnow-helper"}));
    EXPECT_EQ(CodeIdentity::programNames("com.tandry.quillon.agent"), Names{});
    EXPECT_EQ(CodeIdentity::programNames(""), Names{});

    EXPECT_EQ(CodeIdentity::identifierOfProgram("marnowd"), "com.tandry.quillon");
    EXPECT_EQ(CodeIdentity::identifierOfProgram("Marnow"), "com.tandry.quillon");
    EXPECT_EQ(CodeIdentity::identifierOfProgram("marnow-helper"), "com.tandry.quillon.helper");
    EXPECT_EQ(CodeIdentity::identifierOfProgram("marnow"), std::nullopt) << "names are case-sensitive";
    EXPECT_EQ(CodeIdentity::identifierOfProgram("marnowd.old"), std::nullopt);
}

TEST(CodeIdentity, OnlyThePolicysExactRequirementTextIsRead) {
    for (const std::string identifier : {"com.tandry.quillon", "com.tandry.quillon.ctl",
                                         "com.tandry.quillon.exec", "com.tandry.quillon.helper"}) {
        const std::string text = teamPolicy("K4W2N7Q5B8").requirement(identifier);
        EXPECT_EQ(CodeIdentity::parseRequirement(text), (CodeRequirementSubject{identifier, "K4W2N7Q5B8"}))
            << text;
    }
    EXPECT_EQ(CodeIdentity::parseRequirement(teamPolicy("OTHERTEAM1").requirement("com.tandry.quillon")),
              (CodeRequirementSubject{"com.tandry.quillon", "OTHERTEAM1"}));

    const std::string good = teamPolicy("K4W2N7Q5B8").requirement("com.tandry.quillon");
    const std::vector<std::string> refused{
        "",
        "identifier \"com.tandry.quillon\"",
        good + " ",
        " " + good,
        good.substr(0, good.size() - 1),
        "identifier \"com.tandry.quillon\" and anchor apple",
        "identifier com.tandry.quillon and anchor apple generic",
        teamPolicy("").requirement("com.tandry.quillon"),
        teamPolicy("K4W2\"N7Q5B8").requirement("com.tandry.quillon"),
        teamPolicy("K4W2N7Q5B8").requirement(""),
        // One blank too many where the two halves meet.
        [&] {
            std::string text = good;
            text.insert(text.find("exists ") + 7, " ");
            return text;
        }(),
        // Another certificate field.
        [&] {
            std::string text = good;
            text.replace(text.find("6.1.13"), 6, "6.1.14");
            return text;
        }(),
    };
    for (const auto& text : refused) {
        EXPECT_EQ(CodeIdentity::parseRequirement(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace marnow
