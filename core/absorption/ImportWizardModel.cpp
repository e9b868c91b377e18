/*
 * Turns import candidates into checklist rows, tracks ticks by path and converts the ticked rows
 * into a plan. The constructor fixes the rows, the candidate bytes and the default ticks; after
 * that only setSelected changes state. plan reads all of it without altering it, so it can be
 * called again after more ticking. A row that cannot be imported becomes a skip with a reason
 * instead of ending the plan.
 */
#include "core/absorption/ImportWizardModel.hpp"

#include <algorithm>

#include "core/text/SafeText.hpp"

namespace marnow {

// rows_ is declared before loadedLabels_, home_ and fileExists_, so it is initialised while the
// parameters still hold their values. Moving it below them in the class would build the checklist
// from moved-from arguments.
ImportWizardModel::ImportWizardModel(const std::vector<ImportCandidate>& candidates,
                                     std::set<std::string> loadedLabels,
                                     const std::set<std::string>& importedLabels, const JobNotes& notes,
                                     std::string home, std::function<bool(const std::string&)> fileExists)
    : rows_(ImportChecklist::build(candidates, loadedLabels, importedLabels, notes, home, fileExists)),
      loadedLabels_(std::move(loadedLabels)),
      home_(std::move(home)),
      fileExists_(std::move(fileExists)) {
    for (const ImportChecklistRow& row : rows_) {
        if (row.selectedByDefault) {
            selected_.insert(row.path);
        }
    }
    // If two candidates share a path, try_emplace keeps the first.
    for (const ImportCandidate& candidate : candidates) {
        candidates_.try_emplace(candidate.path, candidate);
    }
}

bool ImportWizardModel::setSelected(const std::string& path, bool on) {
    const auto row = std::find_if(rows_.begin(), rows_.end(),
                                  [&path](const ImportChecklistRow& r) { return r.path == path; });
    if (row == rows_.end() || !isSelectable(*row)) {
        return false;
    }
    if (on) {
        selected_.insert(path);
    } else {
        selected_.erase(path);
    }
    return true;
}

std::size_t ImportWizardModel::selectedCount() const {
    return static_cast<std::size_t>(std::count_if(
        rows_.begin(), rows_.end(),
        [this](const ImportChecklistRow& r) { return selected_.contains(r.path) && isSelectable(r); }));
}

ImportPlan ImportWizardModel::plan() const {
    ImportPlan plan;
    std::set<std::string> seen;
    const PlistImporter importer = PlistImporter::standard(home_, fileExists_);
    for (const ImportChecklistRow& row : rows_) {
        if (!selected_.contains(row.path)) {
            continue;
        }
        const ImportChecklistRow::Display display = row.display();
        const auto candidate = candidates_.find(row.path);
        // setSelected refuses such rows, but a default tick is taken without that test, so it is
        // repeated here.
        if (!isSelectable(row) || candidate == candidates_.end()) {
            plan.skipped.push_back({display.label, "not importable: " + display.kind});
            continue;
        }
        std::optional<ImportResult> result;
        try {
            result = importer.importPlist(candidate->second.data, candidate->second.path, loadedLabels_,
                                          candidate->second.domain);
        } catch (const std::exception&) {
            plan.skipped.push_back({display.label, "cannot be read again"});
            continue;
        }
        const ImportResult::Job* imported = result->ifJob();
        if (imported == nullptr) {
            plan.skipped.push_back({display.label, "stays under launchd"});
            continue;
        }
        // Labels are claimed only after a successful import, so a failed row does not block a
        // later one. Among duplicates the first in row order wins.
        if (!seen.insert(imported->job.label).second) {
            plan.skipped.push_back({display.label, "another ticked plist has the same label"});
            continue;
        }
        std::vector<std::string> keys;
        for (const RedactedSecret& secret : imported->report.redactedSecrets) {
            keys.push_back(secret.key);
        }
        // Sorting makes the note independent of the report's order: keys B and A give "A, B".
        std::sort(keys.begin(), keys.end());
        std::vector<std::string> notes;
        if (!keys.empty()) {
            std::string list;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                list += (i == 0 ? "" : ", ") + SafeText::escape(keys[i], false);
            }
            notes.push_back("secrets move to the keychain: " + list);
        }
        JobDefinition job = imported->job;
        job.enabled = false;
        // The label is read from imported because job has already been moved from when the second
        // element is evaluated.
        plan.items.push_back({std::move(job), loadedLabels_.contains(imported->job.label), std::move(notes)});
    }
    return plan;
}

}  // namespace marnow
