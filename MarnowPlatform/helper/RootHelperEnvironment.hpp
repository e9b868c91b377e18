// RootHelperEnvironment: who sits at the machine's console, the only user
// whose programs the privileged helper serves.
//
// consoleUid() asks, in order, and takes the first answer that names a user
// other than root:
//   1. logind: the user of the active session on seat0 (sd-login); where
//      logind does not run (a container, CI) this gives nothing;
//   2. the owner of /dev/console;
//   3. the file console-uid in the helper's data folder: decimal digits and
//      an optional line feed, read only when the file and every folder above
//      it are root's alone (RootOwnedPath). The installer writes it for the
//      owner, so on a machine without a graphical session "the user at the
//      console" means "the configured owner".
// uid 0 is never a console user: a source that names root gives no answer.
// Nothing at all: no console user.
//
// Stateless; blocking for a few system calls; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace marnow {

// What each source answered; nothing where it gave no answer.
struct ConsoleUserSources {
    std::optional<std::uint32_t> logindSeatUser;
    std::optional<std::uint32_t> consoleOwner;
    std::optional<std::uint32_t> configuredOwner;
};

struct RootHelperEnvironment {
    RootHelperEnvironment() = delete;

    // The console user of the production data folder.
    static std::optional<std::uint32_t> consoleUid();
    // The console user, with the console-uid file of `dataDir`.
    static std::optional<std::uint32_t> consoleUid(const std::string& dataDir);

    // The rule above over the sources' answers.
    static std::optional<std::uint32_t> firstConsoleUser(const ConsoleUserSources& sources) noexcept;

    // The sources one by one.
    static std::optional<std::uint32_t> logindSeatUser();
    static std::optional<std::uint32_t> consoleOwner(const std::string& devicePath = "/dev/console");
    static std::optional<std::uint32_t> configuredOwner(const std::string& dataDir);

    // The console-uid file's contents as a uid: digits and one optional line
    // feed, a value below 2^32 - 1.
    static std::optional<std::uint32_t> parseConsoleUidFile(const std::string& text) noexcept;
};

}  // namespace marnow
