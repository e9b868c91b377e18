// PlistImporter: turns the bytes of one launchd property list into a runner
// job that does the same work (`job`), a job that must stay under launchd for
// now because the runner cannot represent it faithfully (`keepNative`, with
// the reasons), or a refusal because the list is not the owner's (`foreign`).
//
// The importer reads no file, writes nothing, touches no Keychain and starts
// nothing: the only outside question is the injected `fileExists`, asked at
// most once per import. Values are read strictly: a Boolean must be a
// property-list Boolean and an integer an integer (never a real, never a
// Boolean); anything the runner cannot represent becomes an entry of the
// report's `unsupportedKeys` and a keep-native reason, never a coercion.
// Secret-looking environment values are replaced by Keychain references whose
// account is "<label>/<variable>"; the value itself goes nowhere.
//
// Pure and reentrant; any thread may call it.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/job/JobDefinition.hpp"

namespace marnow {

// Where a property list came from.
enum class PlistDomain { userAgent, systemDaemon };

// Why the bytes could not be imported at all: its case by name, and text()
// for the rows and logs that report it.
class PlistImportError : public std::exception {
  public:
    enum class Kind { tooLarge, notAPropertyList, notADictionary, missingLabel };

    static PlistImportError tooLarge(std::size_t bytes) { return PlistImportError(Kind::tooLarge, bytes); }
    // `reason`: the property-list reader's, e.g. "it nests deeper than 256
    // levels"; may be empty.
    static PlistImportError notAPropertyList(std::string reason = {}) {
        return PlistImportError(Kind::notAPropertyList, 0, std::move(reason));
    }
    static PlistImportError notADictionary() { return PlistImportError(Kind::notADictionary, 0); }
    static PlistImportError missingLabel() { return PlistImportError(Kind::missingLabel, 0); }

    Kind kind() const noexcept { return kind_; }
    // The byte count of a tooLarge error; 0 otherwise.
    std::size_t bytes() const noexcept { return bytes_; }
    // Why the bytes are not a property list; empty otherwise.
    const std::string& reason() const noexcept { return reason_; }
    // The case name: "tooLarge", "notAPropertyList", "notADictionary",
    // "missingLabel".
    std::string_view name() const noexcept;
    const char* what() const noexcept override { return name().data(); }
    // How a report row says it: "the plist is N bytes, too large to import",
    // "not a property list" (followed by ": " and the reason when there is
    // one), "the property list is not a dictionary", "no Label key".
    std::string text() const;

    friend bool operator==(const PlistImportError& a, const PlistImportError& b) noexcept {
        return a.kind_ == b.kind_ && a.bytes_ == b.bytes_ && a.reason_ == b.reason_;
    }

  private:
    PlistImportError(Kind kind, std::size_t bytes, std::string reason = {})
        : kind_(kind), bytes_(bytes), reason_(std::move(reason)) {}
    Kind kind_;
    std::size_t bytes_;
    std::string reason_;
};

struct ImportWarning {
    enum class Code { scriptMissing, worktreeScript };
    Code code;
    std::string detail;

    // "scriptMissing" or "worktreeScript".
    static std::string_view codeName(Code code) noexcept;
    friend bool operator==(const ImportWarning&, const ImportWarning&) = default;
};

// An inline environment value that the importer replaced by a Keychain
// reference.
struct RedactedSecret {
    std::string key;      // the variable's name
    std::string account;  // the Keychain account the job now references
    std::string reason;   // why the value was judged a secret
    friend bool operator==(const RedactedSecret&, const RedactedSecret&) = default;
};

struct ImportReport {
    std::string label;
    std::optional<std::string> sourcePath;
    // The label is in the caller's set of loaded labels.
    bool loaded = false;
    std::optional<std::string> scriptPath;
    // An element of the argument vector is exactly "-c".
    bool inlineCommand = false;
    // In ascending order of variable name.
    std::vector<RedactedSecret> redactedSecrets;
    std::vector<ImportWarning> warnings;
    // Every key or sub-key that cannot be represented, once each, sorted.
    std::vector<std::string> unsupportedKeys;
    friend bool operator==(const ImportReport&, const ImportReport&) = default;
};

class ImportResult {
  public:
    struct Job {
        JobDefinition job;
        ImportReport report;
        friend bool operator==(const Job&, const Job&) = default;
    };
    struct KeepNative {
        std::string reason;
        JobDefinition job;
        ImportReport report;
        friend bool operator==(const KeepNative&, const KeepNative&) = default;
    };
    struct Foreign {
        std::string label;
        std::string reason;
        friend bool operator==(const Foreign&, const Foreign&) = default;
    };

    ImportResult(Job job) : value_(std::move(job)) {}
    ImportResult(KeepNative keepNative) : value_(std::move(keepNative)) {}
    ImportResult(Foreign foreign) : value_(std::move(foreign)) {}

    const Job* ifJob() const noexcept { return std::get_if<Job>(&value_); }
    const KeepNative* ifKeepNative() const noexcept { return std::get_if<KeepNative>(&value_); }
    const Foreign* ifForeign() const noexcept { return std::get_if<Foreign>(&value_); }
    // The job of a job or keep-native result; nullptr for a foreign one.
    const JobDefinition* job() const noexcept;
    // The report of a job or keep-native result; nullptr for a foreign one.
    const ImportReport* report() const noexcept;
    // The job's label, or the foreign label.
    const std::string& label() const noexcept;

    friend bool operator==(const ImportResult&, const ImportResult&) = default;

  private:
    std::variant<Job, KeepNative, Foreign> value_;
};

struct PlistImporter {
    // The owner's home folder (without a trailing slash): the base of the
    // owner's script and program roots.
    std::string home;
    // Whether a file exists at a path.
    std::function<bool(const std::string&)> fileExists;
    // Label prefixes under which a system daemon counts as the owner's.
    std::vector<std::string> daemonPrefixes;
    // Label prefixes under which an item inside an application bundle counts
    // as the owner's.
    std::vector<std::string> ownerAppPrefixes;

    // The largest property list accepted, in bytes.
    static constexpr std::size_t maxPlistBytes = 1048576;

    // The owner's personal prefix, "com.tandry.", "com.pellark.",
    // "com.corvane.".
    static const std::vector<std::string>& daemonOwnedPrefixes();
    // "com.rostique.", "com.tandry.", the owner's personal prefix.
    static const std::vector<std::string>& ownerLabelPrefixes();
    // ownerLabelPrefixes() followed by each of the owner's prefixes that is
    // neither a built-in owner prefix (AbsorptionPolicy::ownedPrefixes) nor
    // one of ownerLabelPrefixes().
    static std::vector<std::string> effectiveOwnerAppPrefixes(std::span<const std::string> userPrefixes);

    // The importer the control tool, the checklist and the wizard use: the
    // two built-in prefix lists.
    static PlistImporter standard(std::string home, std::function<bool(const std::string&)> fileExists);

    // Imports one property list. `domain` absent: a system daemon exactly
    // when `sourcePath` begins with "/Library/LaunchDaemons/". Throws
    // PlistImportError.
    ImportResult importPlist(std::string_view data, const std::optional<std::string>& sourcePath,
                             const std::set<std::string>& loadedLabels,
                             std::optional<PlistDomain> domain) const;
};

// An importer made from the arguments, then importPlist.
ImportResult importPlist(std::string_view data, const std::optional<std::string>& sourcePath,
                         const std::set<std::string>& loadedLabels, const std::string& home,
                         std::optional<PlistDomain> domain, std::vector<std::string> daemonPrefixes,
                         std::vector<std::string> ownerAppPrefixes,
                         std::function<bool(const std::string&)> fileExists);

}  // namespace marnow
