/*
 * Turns launchd property lists into sorted checklist rows and renders a row as escaped text.
 * build() passes each candidate through one shared importer and settles the row's label first,
 * because the note, loaded, owned and imported lookups all depend on it. The kind and the risks
 * follow, and the default tick comes last since it needs both. display() then makes a separate
 * escaped copy of a row, taking the kind and risk wording from their text() methods.
 */
#include "core/absorption/ImportChecklist.hpp"

#include <algorithm>

#include "core/absorption/AbsorptionPolicy.hpp"
#include "core/absorption/ImporterRules.hpp"
#include "core/scheduling/ScheduleSummary.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

std::string escaped(std::string_view text) {
    return SafeText::escape(text, false);
}

// Items are escaped one by one before joining, so the ", " separators are added to text that is
// already escaped.
std::string escapedList(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + escaped(items[i]);
    }
    return out;
}

// The file name without its extension: "a/com.example.job.plist" gives
// "com.example.job".
std::string nameWithoutExtension(std::string_view path) {
    std::string_view name = lastPathName(path);
    const std::size_t dot = name.rfind('.');
    // Only the last extension goes, and a leading dot is not treated as one: ".plist" stays
    // ".plist" rather than becoming an empty label.
    if (dot != std::string_view::npos && dot > 0) {
        name = name.substr(0, dot);
    }
    return std::string(name);
}

// Gathers the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the type held. An alternative added to a variant without a matching lambda here fails
// to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets Overloaded{...} deduce its parameters, as lambda types cannot be spelled out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// std::visit needs the same return type from every lambda, which is why the fixed texts are
// wrapped in std::string.
std::string ImportRisk::text() const {
    return std::visit(
        Overloaded{
            [](const KeepNative& r) { return "stays under launchd: " + escaped(r.reason); },
            [](const SecretsToKeychain& r) {
                return "secrets move to the keychain: " + escapedList(r.names);
            },
            [](const UnsupportedKeys& r) { return "unsupported launchd keys: " + escapedList(r.keys); },
            [](const ScriptMissing& r) { return "script not found: " + escaped(r.path); },
            [](const WorktreeScript& r) { return "script lives in a git worktree: " + escaped(r.path); },
            [](const RunsAsRoot&) { return std::string("runs as root"); },
            [](const InlineCommand&) { return std::string("runs an inline shell command"); },
            [](const NotOwnedPrefix&) { return std::string("label is outside your own prefixes"); },
        },
        value);
}

std::string ImportChecklistRow::Kind::text() const {
    return std::visit(Overloaded{
                          [](const KeepNative& k) { return "keep native: " + escaped(k.reason); },
                          [](const Foreign& k) { return "not ours: " + escaped(k.reason); },
                          [](const Unreadable& k) { return "unreadable: " + escaped(k.reason); },
                          [](const Importable&) { return std::string("importable"); },
                          [](const AlreadyImported&) { return std::string("already imported"); },
                      },
                      value);
}

ImportChecklistRow::Display ImportChecklistRow::display() const {
    Display out;
    out.label = escaped(label);
    out.displayName = escaped(displayName);
    if (note) {
        out.note = escaped(*note);
    }
    out.path = escaped(path);
    out.kind = kind.text();
    // The row keeps just the number of arguments, so empty strings stand in for them: a count of 2
    // gives a list of three, the escaped program and two blanks. A negative count is raised to 0,
    // because the cast to an unsigned size would otherwise turn it into a huge one.
    std::vector<std::string> shown{escaped(program)};
    shown.resize(shown.size() + static_cast<std::size_t>(std::max<std::int64_t>(argumentCount, 0)));
    out.program = ScheduleSummary::program(shown);
    out.schedule = escaped(schedule);
    for (const ImportRisk& risk : risks) {
        out.risks.push_back(risk.text());
    }
    return out;
}

std::vector<ImportChecklistRow> ImportChecklist::build(
    const std::vector<ImportCandidate>& candidates, const std::set<std::string>& loadedLabels,
    const std::set<std::string>& importedLabels, const JobNotes& notes, const std::string& home,
    const std::function<bool(const std::string&)>& fileExists) {
    const PlistImporter importer = PlistImporter::standard(home, fileExists);
    const std::vector<std::string> userPrefixes(AbsorptionPolicy::ownedPrefixes.begin(),
                                                AbsorptionPolicy::ownedPrefixes.end());
    const std::vector<std::string> daemonPrefixes(AbsorptionPolicy::daemonPrefixes.begin(),
                                                  AbsorptionPolicy::daemonPrefixes.end());
    std::vector<ImportChecklistRow> rows;
    rows.reserve(candidates.size());
    for (const ImportCandidate& candidate : candidates) {
        ImportChecklistRow row;
        row.path = candidate.path;
        // The dashes remain for unreadable and foreign rows, which never reach the code that fills
        // in a program and schedule.
        row.program = "-";
        row.schedule = "-";
        std::optional<ImportResult> result;
        // Catching inside the loop confines a failure to its own row, and the remaining candidates
        // are still processed. After a failure `result` stays empty, which the later steps test
        // for.
        try {
            result = importer.importPlist(candidate.data, candidate.path, loadedLabels, candidate.domain);
        } catch (const PlistImportError& error) {
            row.label = nameWithoutExtension(candidate.path);
            row.kind.value = ImportChecklistRow::Kind::Unreadable{error.text()};
        } catch (const std::exception& error) {
            row.label = nameWithoutExtension(candidate.path);
            row.kind.value = ImportChecklistRow::Kind::Unreadable{error.what()};
        }
        if (result) {
            row.label = result->label();
        }
        // A null note means the label has none; the display name is still worked out from the
        // label, and row.note stays unset.
        const JobNote* note = notes.find(row.label);
        row.displayName = JobNotes::displayName(row.label, note);
        if (note != nullptr) {
            row.note = note->summary;
        }
        // For an unreadable list the label is the file name, so the loaded and owned flags then
        // rest on that name.
        row.loadedNow = loadedLabels.contains(row.label);
        row.owned = AbsorptionPolicy::isOwned(row.label, candidate.domain == PlistDomain::systemDaemon,
                                              userPrefixes, daemonPrefixes);
        if (result) {
            if (const ImportResult::Foreign* foreign = result->ifForeign()) {
                row.kind.value = ImportChecklistRow::Kind::Foreign{foreign->reason};
            } else {
                // Both pointers are dereferenced unchecked: this relies on the importer supplying
                // a job and a report with every result that is not foreign.
                const JobDefinition& job = *result->job();
                const ImportReport& report = *result->report();
                const bool imported = importedLabels.contains(row.label);
                // Already imported wins over keep native. The keep-native reason is not lost in
                // that case, as it is added again below as a risk.
                if (imported) {
                    row.kind.value = ImportChecklistRow::Kind::AlreadyImported{};
                } else if (const ImportResult::KeepNative* keep = result->ifKeepNative()) {
                    row.kind.value = ImportChecklistRow::Kind::KeepNative{keep->reason};
                } else {
                    row.kind.value = ImportChecklistRow::Kind::Importable{};
                }
                row.program = job.argv.empty() ? "-" : job.argv.front();
                // An argument vector of {"/bin/sh", "-c", "x"} gives the program "/bin/sh" and a
                // count of 2. The empty case is handled apart because size() - 1 would wrap
                // around.
                row.argumentCount = job.argv.empty() ? 0 : static_cast<std::int64_t>(job.argv.size() - 1);
                row.schedule = ScheduleSummary::describe(job.triggers);
                if (const ImportResult::KeepNative* keep = result->ifKeepNative()) {
                    row.risks.push_back({ImportRisk::KeepNative{keep->reason}});
                }
                if (job.policy.runAs == RunAs::root) {
                    row.risks.push_back({ImportRisk::RunsAsRoot{}});
                }
                if (!report.redactedSecrets.empty()) {
                    std::vector<std::string> names;
                    // Only the key names are copied into the risk, and sorting them makes the text
                    // independent of the order in the report.
                    for (const RedactedSecret& secret : report.redactedSecrets) {
                        names.push_back(secret.key);
                    }
                    std::sort(names.begin(), names.end());
                    row.risks.push_back({ImportRisk::SecretsToKeychain{std::move(names)}});
                }
                if (!report.unsupportedKeys.empty()) {
                    row.risks.push_back({ImportRisk::UnsupportedKeys{report.unsupportedKeys}});
                }
                // Every code other than scriptMissing is shown as a worktree risk, so a new
                // warning code needs its own branch here.
                for (const ImportWarning& warning : report.warnings) {
                    if (warning.code == ImportWarning::Code::scriptMissing) {
                        row.risks.push_back({ImportRisk::ScriptMissing{warning.detail}});
                    } else {
                        row.risks.push_back({ImportRisk::WorktreeScript{warning.detail}});
                    }
                }
                if (report.inlineCommand) {
                    row.risks.push_back({ImportRisk::InlineCommand{}});
                }
                if (!row.owned) {
                    row.risks.push_back({ImportRisk::NotOwnedPrefix{}});
                }
                // Must stay after the last risk is added. A single risk is enough to leave the row
                // unticked, so a label outside the owner's prefixes is never preselected, even
                // when it is importable.
                row.selectedByDefault = row.kind.isImportable() && row.risks.empty();
            }
        }
        rows.push_back(std::move(row));
    }
    // Labels compare by character value, so "Z" sorts before "a". Two lists with the same label
    // are ordered by path, and the stable sort keeps candidate order if the paths are equal too.
    std::stable_sort(rows.begin(), rows.end(), [](const ImportChecklistRow& a, const ImportChecklistRow& b) {
        return a.label != b.label ? a.label < b.label : a.path < b.path;
    });
    return rows;
}

}  // namespace marnow
