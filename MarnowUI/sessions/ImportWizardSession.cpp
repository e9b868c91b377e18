/*
 * Runs an import checklist from selection to written job files and keeps two list models in step
 * with it for the view. Until the commit, each selection change goes to the wizard model and the
 * rows are then rebuilt from it. The commit closes the selection for good, takes the plan from the
 * model, writes its items one after another and publishes the results together. Everything runs
 * synchronously on the GUI thread, so slots connected directly to the signals run in the middle of
 * these methods.
 */
#include "MarnowUI/sessions/ImportWizardSession.hpp"

#include <QStringList>
#include <exception>

#include "MarnowUI/model/DisplayText.hpp"
#include "MarnowUI/model/JobEditTexts.hpp"
#include "MarnowUI/sessions/MainThread.hpp"
#include "core/store/JobStoreError.hpp"

namespace marnow::ui {

namespace {

QString qText(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

ImportWizardSession::ImportWizardSession(ImportWizardModel model, std::string supportDir,
                                         ImportWizardSettings settings, QObject* parent)
    : QObject(parent), model_(std::move(model)), store_(std::move(supportDir), settings.trashRetention()) {
    using Row = ImportWizardRow;
    // Each role pairs a name with a function that computes its value from the row. For example,
    // program "/bin/ls" with schedule "daily" gives the programLine "/bin/ls - daily", and a row
    // without a note shows "No note yet".
    rows_ = std::make_unique<ValueListModel<Row>>(std::vector<ValueListModel<Row>::Role>{
        {"rowId", [](const Row& r) { return QVariant(qText(r.id)); }},
        {"displayName", [](const Row& r) { return QVariant(qText(r.display.displayName)); }},
        {"label", [](const Row& r) { return QVariant(qText(r.display.label)); }},
        {"note", [](const Row& r) { return QVariant(qText(r.display.note.value_or("No note yet"))); }},
        {"programLine",
         [](const Row& r) { return QVariant(qText(r.display.program + " - " + r.display.schedule)); }},
        {"kind", [](const Row& r) { return QVariant(qText(r.display.kind)); }},
        {"risks",
         [](const Row& r) {
             QStringList risks;
             for (const std::string& risk : r.display.risks) {
                 risks.append(qText(risk));
             }
             return QVariant(risks);
         }},
        {"selectable", [](const Row& r) { return QVariant(r.selectable); }},
        {"selected", [](const Row& r) { return QVariant(r.selected); }},
        {"loadedNow", [](const Row& r) { return QVariant(r.loadedNow); }},
    });
    // The unique_ptr and the Qt parent do not delete the model twice: members are destroyed before
    // the QObject base, and a child deleted first removes itself from its parent.
    rows_->setParent(this);
    outcomeRows_ =
        std::make_unique<ValueListModel<ImportOutcome>>(std::vector<ValueListModel<ImportOutcome>::Role>{
            {"label", [](const ImportOutcome& o) { return QVariant(qText(o.label)); }},
            {"imported", [](const ImportOutcome& o) { return QVariant(o.imported); }},
            {"text", [](const ImportOutcome& o) { return QVariant(qText(o.text)); }},
        });
    outcomeRows_->setParent(this);
    // Fills the rows for the first time; nothing can be connected to this session's signals yet,
    // so modelChanged goes unheard here.
    publishModel();
}

ImportWizardSession::~ImportWizardSession() = default;

const ImportWizardModel& ImportWizardSession::model() const {
    return model_;
}
const std::vector<ImportOutcome>& ImportWizardSession::outcomeLines() const {
    return outcomes_;
}
bool ImportWizardSession::committed() const {
    return committed_;
}
const JobStore& ImportWizardSession::store() const {
    return store_;
}
int ImportWizardSession::selectedCount() const {
    return static_cast<int>(model_.selectedCount());
}
ValueListModelBase* ImportWizardSession::rowsModel() const {
    return rows_.get();
}
ValueListModelBase* ImportWizardSession::outcomesModel() const {
    return outcomeRows_.get();
}

// Rebuilds every row from the model instead of patching the changed one, so selectable and
// selected are always read afresh. The signal comes last, so a slot that reads selectedCount finds
// the rows already updated.
void ImportWizardSession::publishModel() {
    std::vector<ImportWizardRow> rows;
    for (const ImportChecklistRow& row : model_.rows()) {
        rows.push_back(ImportWizardRow{row.id(), row.display(), ImportWizardModel::isSelectable(row),
                                       model_.isSelected(row.id()), row.loadedNow});
    }
    rows_->assignByIdentity(std::move(rows), [](const ImportWizardRow& row) { return row.id; });
    Q_EMIT modelChanged();
}

void ImportWizardSession::setSelected(const QString& id, bool on) {
    setSelected(id.toStdString(), on);
}

void ImportWizardSession::setSelected(const std::string& id, bool on) {
    requireMainThread("ImportWizardSession::setSelected");
    if (committed_) {
        return;
    }
    (void)model_.setSelected(id, on);
    // Runs even when the model refused the change, which makes the published rows state the
    // model's real selection again.
    publishModel();
}

std::string ImportWizardSession::importedText(bool nativeLoaded, const std::vector<std::string>& notes) {
    std::string text = "imported, disabled";
    if (nativeLoaded) {
        text += "; the native copy is still loaded and keeps running until it is removed";
    }
    for (const std::string& note : notes) {
        text += "; " + note;
    }
    return text;
}

void ImportWizardSession::commit() {
    requireMainThread("ImportWizardSession::commit");
    if (committed_) {
        return;
    }
    // Set before the signal and the writes, so a slot that calls commit() or setSelected() in
    // response returns at once and cannot alter the plan taken below. It is never reset, so an
    // item that fails cannot be retried in this session.
    committed_ = true;
    Q_EMIT committedChanged();

    const ImportPlan plan = model_.plan();
    std::vector<ImportOutcome> lines;
    for (const ImportPlanSkip& skip : plan.skipped) {
        lines.push_back(ImportOutcome{skip.label, false, "skipped: " + skip.reason});
    }
    for (const ImportPlanItem& item : plan.items) {
        // Starts as not imported, so the handlers below only have to fill in the text.
        ImportOutcome line{DisplayText::plain(item.job.label, maxLabelLength), false, {}};
        // The try block sits inside the loop so that one failure ends only its own item. Handlers
        // are tried in order, so the store's error type comes first to get its own display text,
        // and the catch-all keeps anything else from leaving the loop.
        try {
            store_.writeNew(item.job);
            line.imported = true;
            line.text = importedText(item.nativeLoaded, item.notes);
        } catch (const JobStoreError& error) {
            line.text = "not imported: " + jobStoreErrorDisplayText(error);
        } catch (const std::exception& error) {
            line.text = "not imported: " + DisplayText::plain(error.what(), 300);
        } catch (...) {
            line.text = "not imported: " + DisplayText::plain("an unknown error", 300);
        }
        lines.push_back(std::move(line));
    }
    // Copied first because the next line moves lines away. Both holders are filled before the
    // signal, so a listener sees the same results in outcomeLines() and in the list model.
    outcomes_ = lines;
    outcomeRows_->assignByPosition(std::move(lines));
    Q_EMIT outcomesChanged();
}

}  // namespace marnow::ui
