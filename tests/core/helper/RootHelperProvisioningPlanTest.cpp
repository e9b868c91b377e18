/*
 * Checks the shell command that hands an app bundle and its support directory to root, and the
 * refusals returned in place of a command. Plan::buildShellCommand learns about the disk through
 * two probes, backed here by the sets in FakeFiles, so a case describes its disk by filling those
 * sets. The command is compared as text and not run. Both possible results pass through one helper
 * that turns them into a string, so success and refusal are checked the same way.
 */
#include "core/helper/RootHelperProvisioningPlan.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace marnow {
namespace {

namespace Plan = RootHelperProvisioningPlan;

const std::string kPin(64, 'a');

// Both probes capture this, so they must not outlive the FakeFiles they came from, and they see
// paths inserted after they were made.
struct FakeFiles {
    std::set<std::string> existing{"/Applications/X.app", "/Applications/It's.app"};
    std::set<std::string> links;
    Plan::PathProbe exists() const {
        return [this](const std::string& p) { return existing.count(p) != 0; };
    }
    Plan::PathProbe isLink() const {
        return [this](const std::string& p) { return links.count(p) != 0; };
    }
};

// The "error: " prefix keeps a refusal from being mistaken for a command, and lets one string
// comparison cover both arms of the variant.
std::string outcome(const std::variant<std::string, RootProvisionError>& result) {
    if (const auto* error = std::get_if<RootProvisionError>(&result)) {
        return "error: " + error->message();
    }
    return std::get<std::string>(result);
}

// Counting starts at 1 because n commands are joined by n - 1 separators. The search is plain
// text, so a " && " inside a quoted path would count too.
std::size_t steps(const std::string& command) {
    std::size_t count = 1;
    for (std::size_t at = command.find(" && "); at != std::string::npos; at = command.find(" && ", at + 1)) {
        ++count;
    }
    return count;
}

TEST(RootHelperProvisioningPlanTest, TheCommandMakesTheBundleRootsAndPinsTheOwnersKey) {
    FakeFiles files;
    // The set holds "/Applications/X.app" without the "/./", so this succeeds because the path is
    // standardized before the probes see it.
    const std::string without = outcome(Plan::buildShellCommand(
        "/Applications/./X.app", "X", "com.x", std::nullopt, 501, files.exists(), files.isLink()));
    EXPECT_EQ(without,
              "/bin/chown -R root:root '/Applications/X.app' && /bin/chmod -R go-w '/Applications/X.app' && "
              "/bin/mkdir -p '/Library/Application Support/com.x' && "
              "/bin/chown root:root '/Library/Application Support/com.x' && "
              "/bin/chmod 0755 '/Library/Application Support/com.x'");
    EXPECT_EQ(steps(without), 5U);

    const std::string with = outcome(Plan::buildShellCommand("/Applications/X.app", "X", "com.x", kPin, 501,
                                                             files.exists(), files.isLink()));
    EXPECT_EQ(steps(with), 11U);
    // The six added steps are appended after the five above, so cutting off the shorter command's
    // length leaves just them. The 501 passed in ends up in the pin's file name.
    EXPECT_EQ(with.substr(without.size()),
              " && /bin/mkdir -p '/Library/Application Support/com.x/pins' && "
              "/bin/chown root:root '/Library/Application Support/com.x/pins' && "
              "/bin/chmod 0755 '/Library/Application Support/com.x/pins' && "
              "printf '%s\\n' '" +
                  kPin +
                  "' > '/Library/Application Support/com.x/pins/ledger-key-501.sha256' && "
                  "/bin/chown root:root '/Library/Application Support/com.x/pins/ledger-key-501.sha256' && "
                  "/bin/chmod 0644 '/Library/Application Support/com.x/pins/ledger-key-501.sha256'");

    // A quote in a path stays inside its word.
    const std::string quotedPath = outcome(Plan::buildShellCommand(
        "/Applications/It's.app", "It's", "com.x", std::nullopt, 0, files.exists(), files.isLink()));
    // The first 53 characters are 24 up to the opening quote, 27 for the quoted path and 2 for "
    // &". The quote becomes '\'': close the word, add an escaped quote, reopen it.
    EXPECT_EQ(quotedPath.substr(0, 53), "/bin/chown -R root:root '/Applications/It'\\''s.app' &");
    // A scratch root for tests moves every path under it.
    files.existing.insert("/scratch/Applications/X.app");
    const std::string scratch =
        outcome(Plan::buildShellCommand("/scratch/Applications/X.app", "X", "com.x", std::nullopt, 0,
                                        files.exists(), files.isLink(), "/scratch"));
    EXPECT_EQ(scratch.rfind("/bin/chown -R root:root '/scratch/Applications/X.app' && ", 0), 0U) << scratch;
    EXPECT_NE(scratch.find("/bin/mkdir -p '/scratch/Library/Application Support/com.x'"), std::string::npos);
}

TEST(RootHelperProvisioningPlanTest, RefusesBeforeAnythingRuns) {
    FakeFiles files;
    files.links.insert("/Applications/L.app");
    // The link is listed as existing too, so the link probe alone causes its refusal; Gone.app
    // gets the same message for being absent.
    files.existing.insert("/Applications/L.app");
    const struct {
        std::string bundle;
        std::string name;
        std::string support;
        std::optional<std::string> pin;
        std::string refusal;
    } cases[] = {
        {"/Users/me/Applications/X.app", "X", "com.x", std::nullopt,
         "error: Move X.app to /Applications before enabling root jobs."},
        {"/Applications/X.app/../Y.app", "X", "com.x", std::nullopt,
         "error: Move X.app to /Applications before enabling root jobs."},
        {"/Applications/L.app", "L", "com.x", std::nullopt,
         "error: /Applications/L.app must be a real application bundle in /Applications."},
        {"/Applications/Gone.app", "Gone", "com.x", std::nullopt,
         "error: /Applications/Gone.app must be a real application bundle in /Applications."},
        {"/Applications/X.app", "X", "", std::nullopt, "error: Support directory name is invalid."},
        {"/Applications/X.app", "X", "a/b", std::nullopt, "error: Support directory name is invalid."},
        {"/Applications/X.app", "X", "it's", std::nullopt, "error: Support directory name is invalid."},
        {"/Applications/X.app", "X", "a\nb", std::nullopt, "error: Support directory name is invalid."},
        {"/Applications/X.app", "X", "com.x", std::string(63, 'a'),
         "error: Ledger key fingerprint must be 64 lowercase hex characters."},
        {"/Applications/X.app", "X", "com.x", std::string(63, 'a') + "A",
         "error: Ledger key fingerprint must be 64 lowercase hex characters."},
        {"/Applications/X.app", "X", "com.x", std::string(63, 'a') + "'",
         "error: Ledger key fingerprint must be 64 lowercase hex characters."},
    };
    // The name argument, not the path, fills the "Move X.app" message. The last two pins have the
    // right length of 64, so they fail on their final character.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(Plan::buildShellCommand(c.bundle, c.name, c.support, c.pin, 501, files.exists(),
                                                  files.isLink())),
                  c.refusal)
            << c.bundle << " " << c.support;
    }
    EXPECT_EQ(RootProvisionError::cancelled().message(), "Administrator authorization was cancelled.");
    // Empty and "." components vanish, ".." removes "c", and the trailing slash goes. In the next
    // case ".." at the root has nothing to remove.
    EXPECT_EQ(Plan::standardized("/a//b/./c/../d/"), "/a/b/d");
    EXPECT_EQ(Plan::standardized("/../x"), "/x");
}

}  // namespace
}  // namespace marnow
