// Loading the script behind a job for the script editor: where it lives
// (ScriptSource), its text, why it cannot be edited here, and the warnings
// to show with it (ScriptLoaded).
//
// load(job, files, resolver, policy) asks the resolver which script the job
// runs, then:
//   file      loadFile(path, interpreter, files, policy), below
//   inline    located when the field path's index lies inside argv and that
//             element equals the resolver's text: editable, the text, the
//             hidden-character warning; otherwise no script, with "the
//             inline script field argv[i] could not be located in the job's
//             argv" (cut at 200)
//   module    no script: "runs a module (-m <name>), not a script file"
//   none      no script, with the resolver's reason (cut at 400)
//
// loadFile keeps the source `file` whatever happens:
//   1. asks where a symbolic link at the path leads; a failure (a missing
//      file, say) becomes the read-only reason, and nothing else is done;
//   2. the policy's warnings for the path (and the link's target);
//   3. reads the target of a link, else the path. A link whose target is
//      not absolute (the raw text of a dangling relative link) is not read:
//      opening it would resolve it against the app's working directory. A
//      read failure becomes the reason; the warnings stay;
//   4. the text, and the file's identity only when the path is no link;
//   5. a save verdict of the policy that refuses makes the reason; so does
//      the folder, as the save judges it (ScriptFile::folderRefusal): a folder that is itself a
//      symbolic link (~/bin → dotfiles/bin), or one whose real path the
//      policy refuses (a link further up leading outside the owner's
//      folders); the reason names the real path to use instead;
//   6. the hidden-character warning comes after the policy's warnings.
// And, for this platform's text view, text holding a character that the view
// would change (carriage returns, no-break spaces …) is read only with the
// reason of ScriptEditorTexts::editorChangesReason, unless it has a reason
// already: editing it here would rewrite lines the owner never touched.
//
// Every text passes DisplayText::plain with the limit given. Reads the file
// system (through ScriptFile): run it where blocking is allowed. Never
// throws for a problem of the script; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "MarnowPlatform/safety/ScriptFile.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/safety/ScriptPolicy.hpp"
#include "core/safety/ScriptResolver.hpp"
#include "core/store/FileIdentity.hpp"

namespace marnow::ui {

class ScriptSource {
  public:
    // A script file; for a symbolic link, the link itself.
    struct File {
        std::string path;
        ScriptInterpreter interpreter;
        bool operator==(const File&) const = default;
    };
    // Code held in argv[argvIndex]; fieldPath is "argv[<index>]".
    struct Inline {
        ScriptInterpreter interpreter;
        std::int64_t argvIndex = 0;
        std::string fieldPath;
        bool operator==(const Inline&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    using Case = std::variant<File, Inline, None>;

    ScriptSource() : value_(None{}) {}
    ScriptSource(Case value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

    const Case& value() const noexcept { return value_; }
    template <class T>
    const T* as() const noexcept {
        return std::get_if<T>(&value_);
    }
    // "file", "inline" or "none".
    std::string_view kindName() const noexcept;
    // "<path> (<kind>)" cut at 400, "inline <kind> text in the job file,
    // argv[i]" cut at 300, or "no script".
    std::string locationLine() const;

    bool operator==(const ScriptSource&) const = default;

  private:
    Case value_;
};

struct ScriptLoaded {
    ScriptSource source;
    std::string text;
    std::optional<std::string> readOnlyReason;
    std::vector<std::string> warnings;
    std::optional<FileIdentity> fileIdentity;

    bool operator==(const ScriptLoaded&) const = default;
};

struct ScriptEditorLoad {
    ScriptEditorLoad() = delete;

    static ScriptLoaded load(const JobDefinition& job, const ScriptFile& files,
                             const ScriptResolver& resolver, const ScriptPolicy& policy);
    // The same for a resolver's answer already at hand.
    static ScriptLoaded loadResolved(const JobDefinition& job, const ResolvedScript& resolved,
                                     const ScriptFile& files, const ScriptPolicy& policy);
    static ScriptLoaded loadFile(const std::string& path, const ScriptInterpreter& interpreter,
                                 const ScriptFile& files, const ScriptPolicy& policy);
};

}  // namespace marnow::ui
