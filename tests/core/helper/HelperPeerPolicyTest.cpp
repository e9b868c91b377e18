#include <gtest/gtest.h>

#include "core/helper/HelperPeerPolicy.hpp"

namespace marnow {
namespace {

const std::string kNotInstalled =
    "its program is not an installed one (named as a program of this product, changeable by root alone, and "
    "still the file at its path)";

HelperPeerPolicy policy() {
    return HelperPeerPolicy{
        "K4W2N7Q5B8", "com.tandry.quillon", "/Applications/Marnow.app/Contents/MacOS/", "Marnow", "marnowd",
        "marnowctl",  std::nullopt,         {"/opt/Marnow.app/Contents/MacOS"}};
}

HelperPeerIdentity peer(const char* identifier, const char* path) {
    return HelperPeerIdentity{
        true, std::string(identifier), std::string("K4W2N7Q5B8"), std::string(path), 501, std::nullopt};
}

TEST(HelperPeerPolicy, RequirementNamesTheIdentifierAndTheTeam) {
    EXPECT_EQ(
        policy().requirement("com.tandry.quillon.ctl"),
        "identifier \"com.tandry.quillon.ctl\" and anchor apple generic and certificate "
        "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate 1[field.1.2.840.113635.100.6.2.6] "
        "exists and certificate leaf[subject.OU] = \"K4W2N7Q5B8\"");
    EXPECT_EQ(policy().shimIdentifier(), "com.tandry.quillon.exec");
    EXPECT_EQ(policy().candidateIdentifiers(),
              (std::vector<std::string>{"com.tandry.quillon", "com.tandry.quillon.ctl"}));
}

TEST(HelperPeerPolicy, RoleDecisionTable) {
    const std::string folder = "/Applications/Marnow.app/Contents/MacOS";
    struct Case {
        const char* name;
        HelperPeerIdentity identity;
        std::optional<std::uint32_t> expectedUid;
        std::optional<HelperRole> role;
        std::string reason;
    };
    HelperPeerIdentity unsigned_ = peer("com.tandry.quillon", (folder + "/marnowd").c_str());
    unsigned_.satisfiesTeamRequirement = false;
    HelperPeerIdentity noTeam = peer("com.tandry.quillon", (folder + "/marnowd").c_str());
    noTeam.teamIdentifier.reset();
    HelperPeerIdentity otherTeam = noTeam;
    otherTeam.teamIdentifier = "AAAAAAAAAA";
    HelperPeerIdentity rootPeer = peer("com.tandry.quillon", (folder + "/marnowd").c_str());
    rootPeer.uid = 0;
    HelperPeerIdentity noPath = peer("com.tandry.quillon", "");
    noPath.executablePath.reset();
    const std::string noMatch = "identifier and path match no role of this bundle";
    const Case cases[] = {
        {"unsigned beats everything", unsigned_, 7, std::nullopt, kNotInstalled},
        {"installed at the first look only", noTeam, std::nullopt, std::nullopt,
         "its program no longer counts as an installed one when looked at again (its file or a folder above "
         "it changed while it was checked)"},
        {"another product's", otherTeam, std::nullopt, std::nullopt,
         "its program is installed as another product's (AAAAAAAAAA), not this one's (K4W2N7Q5B8)"},
        {"not the console user", rootPeer, 501, std::nullopt, "uid 0 is not the console user"},
        {"any uid without an expected one", rootPeer, std::nullopt, HelperRole::agent, "agent"},
        {"no path", noPath, std::nullopt, std::nullopt, "no identifier or path"},
        {"the daemon", peer("com.tandry.quillon", (folder + "/marnowd").c_str()), 501, HelperRole::agent,
         "agent"},
        {"the app", peer("com.tandry.quillon", (folder + "/Marnow").c_str()), std::nullopt, HelperRole::app,
         "app"},
        {"the control tool", peer("com.tandry.quillon.ctl", (folder + "/marnowctl").c_str()), std::nullopt,
         HelperRole::ctl, "ctl"},
        {"ctl signature at the daemon's path", peer("com.tandry.quillon.ctl", (folder + "/marnowd").c_str()),
         std::nullopt, std::nullopt, noMatch},
        {"app signature at the tool's path", peer("com.tandry.quillon", (folder + "/marnowctl").c_str()),
         std::nullopt, std::nullopt, noMatch},
        {"the second folder", peer("com.tandry.quillon", "/opt/Marnow.app/Contents/MacOS/marnowd"),
         std::nullopt, HelperRole::agent, "agent"},
        {"one folder deeper", peer("com.tandry.quillon", (folder + "/x/marnowd").c_str()), std::nullopt,
         std::nullopt, noMatch},
        {"the parent folder", peer("com.tandry.quillon", "/Applications/Marnow.app/Contents/marnowd"),
         std::nullopt, std::nullopt, noMatch},
        {"another path to the file", peer("com.tandry.quillon", (folder + "//marnowd").c_str()), std::nullopt,
         std::nullopt, noMatch},
        {"an unknown identifier", peer("com.tandry.quillon.exec", (folder + "/marnowd").c_str()),
         std::nullopt, std::nullopt, noMatch},
    };
    for (const auto& c : cases) {
        HelperPeerPolicy p = policy();
        p.expectedUid = c.expectedUid;
        const auto [role, reason] = p.role(c.identity);
        EXPECT_EQ(role, c.role) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
    }
}

TEST(HelperPeerPolicy, AllowedRolesPerVerb) {
    EXPECT_EQ(allowedRoles(HelperVerb::ping), (HelperRoleSet{true, true, true}));
    EXPECT_EQ(allowedRoles(HelperVerb::list), (HelperRoleSet{true, true, true}));
    for (const HelperVerb verb : {HelperVerb::run, HelperVerb::stop}) {
        EXPECT_EQ(allowedRoles(verb), (HelperRoleSet{true, false, false})) << rawValue(verb);
    }
    for (const HelperVerb verb : {HelperVerb::begin, HelperVerb::approve, HelperVerb::revoke}) {
        EXPECT_EQ(allowedRoles(verb), (HelperRoleSet{false, true, false})) << rawValue(verb);
        EXPECT_FALSE(allowedRoles(verb).contains(HelperRole::ctl));
    }
    EXPECT_EQ(fromRawValue<HelperVerb>("Ping"), std::nullopt);
    EXPECT_EQ(fromRawValue<HelperRole>("agent"), HelperRole::agent);
}

}  // namespace
}  // namespace marnow
