// import: one launchd property list into a job file, written disabled and
// without a ledger record, so it runs only after the owner approves and
// enables it.
//
// The list is read through one descriptor opened without following a final
// symbolic link (non-blocking, so a FIFO never blocks the open); its type and
// size are checked on that descriptor and the size again while reading. The
// label from the list is checked with the job label rule before any path is
// built from it, in dry runs too. Nothing is written on any failure; a real
// import writes only through JobStore::writeNew, which never replaces a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/ReadFile.hpp"
#include "MarnowPlatform/launchd/PlistFile.hpp"
#include "cli/CtlRunner.hpp"
#include "core/absorption/PlistImporter.hpp"
#include "core/scheduling/ScheduleSummary.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

// The path made absolute and standardised: the current folder in front of a
// relative path, "." and ".." components and repeated slashes removed,
// symbolic links left alone.
std::string shownPath(const std::string& typed) {
    std::string absolute = typed;
    if (typed.empty() || typed.front() != '/') {
        std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
        absolute = std::string(cwd ? cwd.get() : "/") + "/" + typed;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= absolute.size()) {
        std::size_t slash = absolute.find('/', start);
        if (slash == std::string::npos) {
            slash = absolute.size();
        }
        const std::string part = absolute.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string& part : parts) {
        out += "/" + part;
    }
    return out.empty() ? "/" : out;
}

CtlFailure unreadable(const std::string& message) {
    return CtlFailure(CtlExit::unreadable, "unreadable", message);
}

CtlFailure invalid(const std::string& message) {
    return CtlFailure(CtlExit::invalidDefinition, "invalidDefinition", message);
}

CtlFailure noInput(const std::string& message) {
    return CtlFailure(CtlExit::noInput, "noInput", message);
}

// The bytes of the property list (steps 4 to 6).
std::string readPlist(const std::string& resolved, const std::string& display) {
    const std::string tooLarge =
        display + " is larger than " + std::to_string(PlistImporter::maxPlistBytes) + " bytes";
    FileRead file = readRegularFile(resolved, PlistImporter::maxPlistBytes, Links::refuse);
    if (!file.error) {
        return std::move(file.bytes);
    }
    const FileError& error = *file.error;
    switch (error.problem) {
        case FileProblem::notRegularFile:
            throw invalid(display + " is not a regular file");
        case FileProblem::overCap:
            throw invalid(tooLarge);
        case FileProblem::system:
            break;
    }
    if (error.call == FileCall::open) {
        const std::string message = "cannot open " + display + ": " + errnoText(error.error);
        throw error.missing() ? noInput(message) : unreadable(message);
    }
    if (error.call == FileCall::fstat) {
        throw unreadable("cannot inspect " + display + ": " + errnoText(error.error));
    }
    throw unreadable("cannot read " + display + ": " + errnoText(error.error));
}

}  // namespace

void CtlRunner::importPlist(const std::string& path, bool dryRun) const {
    // 1 to 3: the shown path, the resolved path, the display name.
    const std::string shown = shownPath(path);
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        const int error = errno;
        if (error == ENOENT) {
            throw noInput("no such plist: " + path);
        }
        throw unreadable("cannot resolve " + path + ": " + errnoText(error));
    }
    const std::string resolved = real.get();
    const std::string display = resolved == shown ? shown : shown + " -> " + resolved;

    // 4 to 6: the bytes, through one descriptor.
    const std::string bytes = readPlist(resolved, display);

    // 7: import, as if nothing were loaded, the domain taken from the path.
    const PlistImporter importer = PlistImporter::standard(env.home, anythingExistsAt);
    std::optional<ImportResult> result;
    try {
        result = importer.importPlist(bytes, shown, {}, std::nullopt);
    } catch (const PlistImportError& error) {
        throw invalid("cannot import " + path + ": " + std::string(error.name()) +
                      (error.reason().empty() ? "" : " (" + error.reason() + ")"));
    }

    // 8: what is not the runner's is refused.
    if (const ImportResult::Foreign* foreign = result->ifForeign()) {
        throw invalid(foreign->label + " is not the runner's to import: " + foreign->reason);
    }
    const ImportResult::KeepNative* keepNative = result->ifKeepNative();
    JobDefinition job = *result->job();
    const ImportReport& report = *result->report();

    // The label names the job file: it must pass the label rule before any
    // path is built from it.
    if (!JobDefinition::isValidLabel(job.label)) {
        throw invalid(
            "cannot import " + path + ": its Label '" + SafeText::escape(job.label, false) +
            "' is not a valid job label (1-200 chars of letters, digits, '.', '_' or '-', not starting "
            "with '.' or '-'); nothing was written");
    }

    // 9 to 11.
    job.enabled = false;
    std::vector<std::string> secretLines;
    for (const RedactedSecret& secret : report.redactedSecrets) {
        secretLines.push_back(secret.key + " -> keychain account '" + secret.account + "' (" + secret.reason +
                              "); store the value there");
    }
    std::vector<std::string> warnings;
    for (const ImportWarning& warning : report.warnings) {
        warnings.push_back(std::string(ImportWarning::codeName(warning.code)) + ": " + warning.detail);
    }

    // 12: write, or in a dry run only look.
    const JobStore store = jobStore();
    CtlReloadOutcome outcome = CtlReloadOutcome::notContacted;
    if (dryRun) {
        if (store.exists(job.label)) {
            throw CtlFailure(CtlExit::exists, "exists",
                             "a job named '" + job.label +
                                 "' already exists; use edit-schedule to change it or remove it first");
        }
    } else {
        try {
            store.writeNew(job);
        } catch (const JobStoreError& error) {
            throw storeFailure(error);
        }
        outcome = requestReload();
    }

    // 13, 14: the report.
    const std::string file = jobFilePath(job.label);
    std::vector<std::pair<std::string, std::string>> rows;
    rows.emplace_back("kind", keepNative != nullptr
                                  ? "stays under launchd: " + keepNative->reason
                                  : "job (disabled; enable it when the native copy is gone)");
    if (resolved != shown) {
        rows.emplace_back("plist", display);
    }
    rows.emplace_back("program", ScheduleSummary::program(job.argv));
    rows.emplace_back("file", dryRun ? "(dry run: nothing written)" : file);
    for (const std::string& line : secretLines) {
        rows.emplace_back("secret", line);
    }
    JSONValue::Array secretValues;
    for (const std::string& line : secretLines) {
        secretValues.emplace_back(line);
    }
    JSONValue::Object extra{{"kind", JSONValue(keepNative != nullptr ? "keepNative" : "job")},
                            {"enabled", JSONValue(false)},
                            {"redactedSecrets", JSONValue(std::move(secretValues))}};
    if (!dryRun) {
        const std::string waiting = newFileWaits(job.label, job.enabled);
        rows.emplace_back("approval", waiting);
        extra.emplace("approval", JSONValue("waiting"));
        extra.emplace("message", JSONValue(waiting));
    }
    reportJobFileChange(dryRun ? "dryRun" : "imported", job.label, file, outcome, warnings, extra,
                        (dryRun ? "would import " : "imported ") + job.label, rows);
}

}  // namespace marnow
