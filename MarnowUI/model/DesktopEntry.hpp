// DesktopEntry: what the app reads of an XDG desktop entry file
// (<id>.desktop) to open a file with an application: the keys of its
// [Desktop Entry] group and the command line of its Exec key.
//
// Parsing follows the freedesktop.org Desktop Entry format 1.5: lines are comments
// ("#"), group headers ("[Desktop Entry]") or "Key=Value" with blanks around
// "=" ignored; only the first [Desktop Entry] group counts, and localized
// keys ("Name[de]") are skipped. Values are strings with the escapes \s \n
// \t \r and \\.
//
// command(exec, path, url) splits an Exec value the way the format
// quotes it: arguments are separated by spaces; a double-quoted argument may
// hold spaces, and inside it a backslash takes the next character as it is
// (\" \` \$ \\). Field codes are expanded per argument: %f and %F become the
// file's path, %u and %U its file URL, %% a percent sign, and every other
// code (%i %c %k and the deprecated %d %D %n %N %v %m) is dropped; an
// argument left empty by dropped codes goes away. A command without a file
// code gets the path as its last argument, so the file is always passed.
// The program, the first word, must be written out: one holding a "%" is
// refused. A file code (%f %F %u %U) in an argument that is quoted, wholly
// or in part, is refused with the reason: the format does not allow field
// codes inside quotes, and such an argument is most often a shell's command
// (sh -c "vim %f"), which would run a file name such as
// "x;touch${IFS}pwned;.sh" as code.
// Nothing is run through a shell.
//
// Pure; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace marnow::ui {

class DesktopEntry {
  public:
    // The [Desktop Entry] group of `text`; a file without one has no keys.
    static DesktopEntry parse(std::string_view text);

    // The unescaped value of a key, or nothing.
    std::optional<std::string> value(const std::string& key) const;
    // Hidden=true: the entry counts as deleted.
    bool hidden() const;

    // The arguments of `exec` for one file, or why it cannot be used
    // ("an unterminated quote", "no program", a file code in quotes).
    struct Invalid {
        std::string why;
    };
    static std::variant<std::vector<std::string>, Invalid> command(std::string_view exec,
                                                                   const std::string& path,
                                                                   const std::string& url);

    // Undoes the string escapes \s \n \t \r \\ (any other backslash stays).
    static std::string unescape(std::string_view value);

  private:
    std::map<std::string, std::string, std::less<>> keys_;
};

}  // namespace marnow::ui
