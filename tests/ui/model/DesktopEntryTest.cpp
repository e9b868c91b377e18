#include "MarnowUI/model/DesktopEntry.hpp"

#include <gtest/gtest.h>

namespace marnow::ui {
namespace {

using Arguments = std::vector<std::string>;

Arguments commandOf(std::string_view exec) {
    auto command = DesktopEntry::command(exec, "/h/my script.sh", "file:///h/my%20script.sh");
    if (const auto* invalid = std::get_if<DesktopEntry::Invalid>(&command)) {
        ADD_FAILURE() << exec << ": " << invalid->why;
        return {};
    }
    return std::get<Arguments>(command);
}

TEST(DesktopEntryTest, ReadsOnlyTheDesktopEntryGroup) {
    const DesktopEntry entry = DesktopEntry::parse(
        "# a comment\n"
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Text Editor\n"
        "Name[de]=Texteditor\n"
        "Exec = gnome-text-editor %U\r\n"
        "Path=/srv/work\\sfolder\n"
        "Exec=ignored second key\n"
        "[Desktop Action new-window]\n"
        "Exec=gnome-text-editor --new-window\n"
        "Hidden=true\n");
    EXPECT_EQ(entry.value("Exec"), "gnome-text-editor %U");
    EXPECT_EQ(entry.value("Name"), "Text Editor");
    EXPECT_EQ(entry.value("Path"), "/srv/work folder");
    EXPECT_EQ(entry.value("Name[de]"), std::nullopt);
    EXPECT_FALSE(entry.hidden());
    EXPECT_EQ(DesktopEntry::parse("[Other]\nExec=x\n").value("Exec"), std::nullopt);
    EXPECT_TRUE(DesktopEntry::parse("[Desktop Entry]\nHidden=true\n").hidden());
}

TEST(DesktopEntryTest, ExecIsSplitAndItsFieldCodesExpanded) {
    const std::vector<std::pair<std::string, Arguments>> cases = {
        {"gedit %U", {"gedit", "file:///h/my%20script.sh"}},
        {"/usr/bin/editor --wait %f", {"/usr/bin/editor", "--wait", "/h/my script.sh"}},
        {"editor %F", {"editor", "/h/my script.sh"}},
        {"editor --file=%f", {"editor", "--file=/h/my script.sh"}},
        // Codes the app has no value for are dropped, with their argument
        // when nothing else is left of it.
        {"editor %i %c %k --x%d %u", {"editor", "--x", "file:///h/my%20script.sh"}},
        {"editor 100%% %f", {"editor", "100%", "/h/my script.sh"}},
        // Quoted arguments keep spaces; a backslash takes the next character.
        {R"("/opt/My Editor/bin/ed" "a \"b\" \$c \\d" %f)",
         {"/opt/My Editor/bin/ed", R"(a "b" $c \d)", "/h/my script.sh"}},
        {R"(ed "" %f)", {"ed", "", "/h/my script.sh"}},
        // Without a file code the path is still passed.
        {"vim", {"vim", "/h/my script.sh"}},
        {"  spaced   out  ", {"spaced", "out", "/h/my script.sh"}},
        // No shell: its characters are plain text.
        {"sh -c $(rm) ;|& %f", {"sh", "-c", "$(rm)", ";|&", "/h/my script.sh"}},
        // Quotes may hold codes other than the file's, and a literal percent.
        {R"(ed "--title=%c" "100%%" %f)", {"ed", "--title=", "100%", "/h/my script.sh"}},
    };
    for (const auto& [exec, expected] : cases) {
        EXPECT_EQ(commandOf(exec), expected) << exec;
    }
}

TEST(DesktopEntryTest, UnusableExecLinesSayWhy) {
    const auto why = [](std::string_view exec) {
        auto command = DesktopEntry::command(exec, "/p/x;touch${IFS}pwned;.sh", "file:///p/x");
        const auto* invalid = std::get_if<DesktopEntry::Invalid>(&command);
        return invalid != nullptr ? invalid->why : std::string("usable");
    };
    const auto inQuotes = [](char code) {
        return std::string("the file field code %") + code +
               " stands inside a quoted argument, where the file's name could be run as a command";
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("/opt/ed %f)", "an unterminated quote"},
        {"", "no program"},
        {"%i %f", "no program"},
        // A file's name inside quotes would reach a shell as code.
        {R"(sh -c "vim %f")", inQuotes('f')},
        {R"(sh -c "vim %F")", inQuotes('F')},
        {R"(bash -c "xdg-open %u")", inQuotes('u')},
        {R"(sh -c "exec ed "%U)", inQuotes('U')},
        {R"(ed --file="%f")", inQuotes('f')},
    };
    for (const auto& [exec, expected] : cases) {
        EXPECT_EQ(why(exec), expected) << exec;
    }
    EXPECT_EQ(DesktopEntry::unescape(R"(a\sb\tc\\d\q\)"), "a b\tc\\d\\q\\");
}

}  // namespace
}  // namespace marnow::ui
