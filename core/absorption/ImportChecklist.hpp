// ImportChecklist: one row per launchd property list offered for import,
// saying what it is, whether it can be imported, what would be lost or
// changed (its risks), and whether it is ticked by default; and the exact
// display texts of a row.
//
// build() runs every candidate through the property-list importer with the
// two built-in prefix lists and never throws: an import error becomes an
// `unreadable` row, a foreign list a `foreign` row; neither is ever ticked.
// Every text that comes from a property list, a path or the notes is escaped
// for display (SafeText, single-line) in `display()`; the row's own fields
// keep the raw texts.
//
// Pure and reentrant; any thread.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/absorption/PlistImporter.hpp"
#include "core/notes/JobNotes.hpp"

namespace marnow {

struct ImportCandidate {
    std::string path;  // where it was found
    std::string data;  // its bytes as read
    PlistDomain domain = PlistDomain::userAgent;
    friend bool operator==(const ImportCandidate&, const ImportCandidate&) = default;
};

struct ImportRisk {
    struct KeepNative {
        std::string reason;
        friend bool operator==(const KeepNative&, const KeepNative&) = default;
    };
    struct SecretsToKeychain {
        std::vector<std::string> names;
        friend bool operator==(const SecretsToKeychain&, const SecretsToKeychain&) = default;
    };
    struct UnsupportedKeys {
        std::vector<std::string> keys;
        friend bool operator==(const UnsupportedKeys&, const UnsupportedKeys&) = default;
    };
    struct ScriptMissing {
        std::string path;
        friend bool operator==(const ScriptMissing&, const ScriptMissing&) = default;
    };
    struct WorktreeScript {
        std::string path;
        friend bool operator==(const WorktreeScript&, const WorktreeScript&) = default;
    };
    struct RunsAsRoot {
        friend bool operator==(const RunsAsRoot&, const RunsAsRoot&) = default;
    };
    struct InlineCommand {
        friend bool operator==(const InlineCommand&, const InlineCommand&) = default;
    };
    struct NotOwnedPrefix {
        friend bool operator==(const NotOwnedPrefix&, const NotOwnedPrefix&) = default;
    };

    std::variant<KeepNative, SecretsToKeychain, UnsupportedKeys, ScriptMissing, WorktreeScript, RunsAsRoot,
                 InlineCommand, NotOwnedPrefix>
        value;

    // The display text ("runs as root", "secrets move to the Keychain: A, B" ...).
    std::string text() const;
    friend bool operator==(const ImportRisk&, const ImportRisk&) = default;
};

struct ImportChecklistRow {
    struct Kind {
        struct KeepNative {
            std::string reason;
            friend bool operator==(const KeepNative&, const KeepNative&) = default;
        };
        struct Foreign {
            std::string reason;
            friend bool operator==(const Foreign&, const Foreign&) = default;
        };
        struct Unreadable {
            std::string reason;
            friend bool operator==(const Unreadable&, const Unreadable&) = default;
        };
        struct Importable {
            friend bool operator==(const Importable&, const Importable&) = default;
        };
        struct AlreadyImported {
            friend bool operator==(const AlreadyImported&, const AlreadyImported&) = default;
        };
        std::variant<KeepNative, Foreign, Unreadable, Importable, AlreadyImported> value;

        bool isImportable() const noexcept { return std::holds_alternative<Importable>(value); }
        // "keep native: <reason>", "not ours: <reason>", "unreadable:
        // <reason>", "importable", "already imported".
        std::string text() const;
        friend bool operator==(const Kind&, const Kind&) = default;
    };

    struct Display {
        std::string label;
        std::string displayName;
        std::optional<std::string> note;
        std::string path;
        std::string kind;
        std::string program;
        std::string schedule;
        std::vector<std::string> risks;
        friend bool operator==(const Display&, const Display&) = default;
    };

    // The property list's label, or for an unreadable one its file name
    // without extension.
    std::string label;
    std::string displayName;
    std::optional<std::string> note;
    std::string path;
    Kind kind;
    // The first element of the job's argument vector, or "-".
    std::string program;
    // Arguments after the program.
    std::int64_t argumentCount = 0;
    std::string schedule;
    bool loadedNow = false;
    bool owned = false;
    std::vector<ImportRisk> risks;
    bool selectedByDefault = false;

    const std::string& id() const noexcept { return path; }
    Display display() const;
    friend bool operator==(const ImportChecklistRow&, const ImportChecklistRow&) = default;
};

struct ImportChecklist {
    // The rows of the candidates, sorted by label, then path.
    static std::vector<ImportChecklistRow> build(const std::vector<ImportCandidate>& candidates,
                                                 const std::set<std::string>& loadedLabels,
                                                 const std::set<std::string>& importedLabels,
                                                 const JobNotes& notes, const std::string& home,
                                                 const std::function<bool(const std::string&)>& fileExists);
};

}  // namespace marnow
