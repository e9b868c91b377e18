/*
 * Checks the PATH strings that SpawnPath builds from nothing and those it amends. baselinePath
 * picks a fixed folder list by its flag and, for the longer list, can add a folder under a given
 * home. withSystemSbin works on an existing value and appends /usr/sbin and /sbin where they are
 * absent. applying and apply bring that second rule to an environment map, one returning a changed
 * copy, the other editing its argument.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>

#include "core/settings/SpawnPath.hpp"

namespace marnow {
namespace {

TEST(SpawnPath, BaselineFollowsTheInjectSetting) {
    EXPECT_EQ(SpawnPath::baselinePath(false), "/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(SpawnPath::baselinePath(true), SpawnPath::defaultInjectedPath);
    // The folder list and the path constant must agree: a folder added to one and not the other
    // fails here.
    std::string joined;
    for (const auto folder : SpawnPath::defaultToolFolders) {
        joined += (joined.empty() ? "" : ":") + std::string(folder);
    }
    EXPECT_EQ(joined, SpawnPath::defaultInjectedPath);
}

TEST(SpawnPath, TheInjectedPathEndsWithTheUsersOwnToolFolder) {
    // After the system folders: a program the user's processes drop into
    // ~/.local/bin never takes the place of a system one of the same name.
    const struct {
        const char* home;
        const char* expected;
    } cases[] = {
        {"/home/alice", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/home/alice/.local/bin"},
        {"/home/alice//", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/home/alice/.local/bin"},
        {"/", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/.local/bin"},
        // No home, or one that is not an absolute path or would split the
        // value: the system folders alone.
        {"", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        {"alice", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        {"/home/a:b", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
    };
    // Trailing slashes are dropped before the suffix goes on, so "/" shrinks to nothing and gives
    // /.local/bin. With the flag false, home has no effect.
    for (const auto& c : cases) {
        EXPECT_EQ(SpawnPath::baselinePath(true, c.home), c.expected) << c.home;
        EXPECT_EQ(SpawnPath::baselinePath(false, c.home), SpawnPath::minimalPath) << c.home;
    }
}

TEST(SpawnPath, AppendsOnlyTheMissingSbinFolders) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/usr/bin:/bin", "/usr/bin:/bin:/usr/sbin:/sbin"},
        {"/sbin:/usr/sbin", "/sbin:/usr/sbin"},
        {"/usr/bin:/bin:/usr/sbin:/sbin", "/usr/bin:/bin:/usr/sbin:/sbin"},
        {"/usr/sbin/:/bin", "/usr/sbin/:/bin:/sbin"},
        {"/sbin///", "/sbin///:/usr/sbin"},
        {"", "/usr/sbin:/sbin"},
        {":", "::/usr/sbin:/sbin"},
        {"/opt/tools::/usr/bin", "/opt/tools::/usr/bin:/usr/sbin:/sbin"},
        {"/usr//sbin:/sbin", "/usr//sbin:/sbin:/usr/sbin"},
        {"/", "/:/usr/sbin:/sbin"},
        {"/usr/sbinx:/sbin", "/usr/sbinx:/sbin:/usr/sbin"},
    };
    // Whole entries are compared, ignoring slashes at their end only: /usr/sbin/ counts as
    // present, /usr//sbin and /usr/sbinx do not. The given text stays as it is, empty entries
    // included, so ":" plus a separator becomes "::/usr/sbin:/sbin".
    for (const auto& c : cases) {
        EXPECT_EQ(SpawnPath::withSystemSbin(c.path), c.expected) << c.path;
    }
}

TEST(SpawnPath, ChangesOnlyTheKeySpelledPATH) {
    const std::map<std::string, std::string> withPath = {{"PATH", "/usr/bin"}, {"HOME", "/h"}};
    const auto applied = SpawnPath::applying(withPath);
    EXPECT_EQ(applied.at("PATH"), "/usr/bin:/usr/sbin:/sbin");
    EXPECT_EQ(applied.at("HOME"), "/h");
    EXPECT_EQ(withPath.at("PATH"), "/usr/bin");

    // Without an exact PATH key nothing is added, not even the sbin folders.
    const std::map<std::string, std::string> other = {{"Path", "/usr/bin"}, {"HOME", "/h"}};
    EXPECT_EQ(SpawnPath::applying(other), other);

    // An empty value gets no leading colon, which would be an empty entry, and that means the
    // current directory.
    std::unordered_map<std::string, std::string> inPlace = {{"PATH", ""}};
    SpawnPath::apply(inPlace);
    EXPECT_EQ(inPlace.at("PATH"), "/usr/sbin:/sbin");
}

}  // namespace
}  // namespace marnow
