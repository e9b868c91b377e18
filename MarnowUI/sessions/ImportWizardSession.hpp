// ImportWizardSession: the session of the "Import existing jobs" sheet. It
// holds the checklist and the selection (ImportWizardModel), lets the view
// tick rows until the owner commits, and on commit writes one new, disabled
// job file per importable picked property list through the job store's
// create-only write, then publishes one result line per picked list. It
// sends nothing to the daemon. No screen of the app opens it.
//
// setSelected(id, on): nothing once committed; otherwise the model's own
// setSelected (which refuses unknown and non-importable rows) and the model
// is republished.
//
// commit(): at most once. committed turns true first; then the plan's skips
// become "skipped: <reason>" lines and each item is written with writeNew:
//   "imported, disabled" [+ "; the native copy is still loaded and keeps
//   running until it is removed"] + "; <note>" for each note;
//   "not imported: " + the store's display text (at most 400 characters);
//   "not imported: " + any other error's text (at most 300 characters).
// A failed write does not stop the others. The line's label is the job label
// at most 200 characters. All skip lines come first, then the item lines,
// each in plan order; outcomes is published once, at the end. The lines are
// identified by position (two lists may share a label).
//
// The store: the support folder's, with the settings' trash retention (at
// least one day).
//
// GUI thread only; the commit runs there, synchronously.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "MarnowPlatform/store/JobStore.hpp"
#include "MarnowUI/sessions/ValueListModel.hpp"
#include "core/absorption/ImportWizardModel.hpp"
#include "core/absorption/ImportWizardSettings.hpp"

namespace marnow::ui {

struct ImportOutcome {
    std::string label;
    bool imported = false;
    std::string text;
    friend bool operator==(const ImportOutcome&, const ImportOutcome&) = default;
};

// One checklist row as the view shows it.
struct ImportWizardRow {
    std::string id;
    ImportChecklistRow::Display display;
    bool selectable = false;
    bool selected = false;
    bool loadedNow = false;
    friend bool operator==(const ImportWizardRow&, const ImportWizardRow&) = default;
};

class ImportWizardSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(marnow::ui::ValueListModelBase* rows READ rowsModel CONSTANT)
    Q_PROPERTY(marnow::ui::ValueListModelBase* outcomes READ outcomesModel CONSTANT)
    Q_PROPERTY(bool committed READ committed NOTIFY committedChanged)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY modelChanged)

  public:
    static constexpr std::size_t maxLabelLength = 200;

    ImportWizardSession(ImportWizardModel model, std::string supportDir, ImportWizardSettings settings,
                        QObject* parent = nullptr);
    ~ImportWizardSession() override;

    const ImportWizardModel& model() const;
    const std::vector<ImportOutcome>& outcomeLines() const;
    bool committed() const;
    const JobStore& store() const;
    int selectedCount() const;

    // The text of a written item's line.
    static std::string importedText(bool nativeLoaded, const std::vector<std::string>& notes);

    Q_INVOKABLE void setSelected(const QString& id, bool on);
    void setSelected(const std::string& id, bool on);
    Q_INVOKABLE void commit();

    ValueListModelBase* rowsModel() const;
    ValueListModelBase* outcomesModel() const;

  Q_SIGNALS:
    void modelChanged();
    void outcomesChanged();
    void committedChanged();

  private:
    void publishModel();

    ImportWizardModel model_;
    std::vector<ImportOutcome> outcomes_;
    bool committed_ = false;
    JobStore store_;
    std::unique_ptr<ValueListModel<ImportWizardRow>> rows_;
    std::unique_ptr<ValueListModel<ImportOutcome>> outcomeRows_;
};

}  // namespace marnow::ui
