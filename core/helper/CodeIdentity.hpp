// Which program of this system a file is, by name, and what a code-signing
// requirement text asks for: the pure half of code identity on a system
// without code signatures.
//
// Here a file carries a signing identifier when its file name is one of that
// identifier's programs and nobody but root (and the checking account) can
// change it; the second half is the platform's (MarnowPlatform/linux/
// InstalledCode.hpp). The programs of each identifier:
//
//   com.tandry.quillon         Marnow, marnowd
//   com.tandry.quillon.ctl     marnowctl
//   com.tandry.quillon.exec    marnow-exec
//   com.tandry.quillon.helper  marnow-helper
//
// parseRequirement() accepts exactly the requirement text the peer policy
// builds (HelperPeerPolicy::requirement) and reads the identifier and the
// team out of it; any other text is no requirement at all, so a malformed
// or foreign requirement is never satisfied.
//
// Plain values and pure functions; the table is fixed at build time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marnow {

struct CodeRequirementSubject {
    std::string identifier;
    std::string teamId;

    friend bool operator==(const CodeRequirementSubject&, const CodeRequirementSubject&) = default;
};

struct CodeIdentity {
    CodeIdentity() = delete;

    // The file names of the programs that carry `identifier`; empty for an
    // identifier that is not one of this system's.
    static std::vector<std::string> programNames(std::string_view identifier);

    // The identifier whose programs include `fileName`, if any.
    static std::optional<std::string> identifierOfProgram(std::string_view fileName);

    // The identifier and team of a requirement text in the peer policy's
    // exact form; nothing for any other text.
    static std::optional<CodeRequirementSubject> parseRequirement(std::string_view text);
};

}  // namespace marnow
