// ImportWizardModel: the import wizard's state and rules without a user
// interface. It builds the checklist rows, keeps the set of ticked rows (by
// property-list path: two lists with one label are two rows), says which rows
// may be ticked, and produces an ImportPlan: the jobs to write, each with
// whether launchd has the native job loaded and notes for the owner, and the
// ticked rows left out, each with its reason.
//
// Every job of a plan is disabled: the wizard writes jobs that the owner
// enables once the native copy is gone, whatever the property list or the
// loaded state said. plan() re-imports the bytes the candidates carried at
// construction and never fails as a whole.
//
// A value; not thread-safe for concurrent mutation.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/absorption/ImportChecklist.hpp"

namespace marnow {

struct ImportPlanItem {
    JobDefinition job;
    bool nativeLoaded = false;
    std::vector<std::string> notes;
    friend bool operator==(const ImportPlanItem&, const ImportPlanItem&) = default;
};

struct ImportPlanSkip {
    std::string label;  // the row's display label
    std::string reason;
    friend bool operator==(const ImportPlanSkip&, const ImportPlanSkip&) = default;
};

struct ImportPlan {
    std::vector<ImportPlanItem> items;
    std::vector<ImportPlanSkip> skipped;
    friend bool operator==(const ImportPlan&, const ImportPlan&) = default;
};

class ImportWizardModel {
  public:
    ImportWizardModel(const std::vector<ImportCandidate>& candidates, std::set<std::string> loadedLabels,
                      const std::set<std::string>& importedLabels, const JobNotes& notes, std::string home,
                      std::function<bool(const std::string&)> fileExists);

    const std::vector<ImportChecklistRow>& rows() const noexcept { return rows_; }
    const std::set<std::string>& selected() const noexcept { return selected_; }

    // Only importable rows may be ticked.
    static bool isSelectable(const ImportChecklistRow& row) noexcept { return row.kind.isImportable(); }
    bool isSelected(const std::string& path) const { return selected_.contains(path); }
    // Ticks or unticks the row of `path`; false (nothing changed) when no row
    // has that path or its row is not importable.
    bool setSelected(const std::string& path, bool on);
    // Ticked rows that are importable.
    std::size_t selectedCount() const;

    ImportPlan plan() const;

  private:
    std::vector<ImportChecklistRow> rows_;
    std::set<std::string> selected_;
    std::map<std::string, ImportCandidate> candidates_;
    std::set<std::string> loadedLabels_;
    std::string home_;
    std::function<bool(const std::string&)> fileExists_;
};

}  // namespace marnow
