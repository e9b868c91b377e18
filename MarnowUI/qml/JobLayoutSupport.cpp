/*
 * Hands compile-time layout constants to QML. Measures are copied once into members, because the
 * MEMBER properties need a field to read, while names and labels are converted from UTF-8 on
 * request. Since the properties are CONSTANT, the values must not change after construction.
 */
#include "MarnowUI/qml/JobLayoutSupport.hpp"

#include "MarnowUI/model/FrequencySteps.hpp"
#include "MarnowUI/model/JobListLayout.hpp"

namespace marnow::ui::qml {

JobLayout::JobLayout(QObject* parent)
    : QObject(parent),
      name_(JobListLayout::name),
      frequency_(JobListLayout::frequency),
      sliderWidth_(JobListLayout::sliderWidth),
      continuously_(JobListLayout::continuously),
      off_(JobListLayout::off),
      nextRun_(JobListLayout::nextRun),
      status_(JobListLayout::status),
      edit_(JobListLayout::edit),
      disabledOpacity_(JobListLayout::disabledOpacity),
      spacing_(JobListLayout::spacing),
      rowHeight_(JobListLayout::rowHeight),
      sidePadding_(JobListLayout::sidePadding),
      lastIndex_(FrequencySteps::lastIndex) {}

QStringList JobLayout::columns() const {
    QStringList names;
    // Keeps the order of JobListLayout::columns, and passes explicit lengths because a view need
    // not end in a null.
    for (JobColumn column : JobListLayout::columns) {
        names.append(
            QString::fromUtf8(rawValue(column).data(), static_cast<qsizetype>(rawValue(column).size())));
    }
    return names;
}

QString JobLayout::headerRow() const {
    return QString::fromUtf8(JobListLayout::headerRow.data(),
                             static_cast<qsizetype>(JobListLayout::headerRow.size()));
}

// An unknown name and a column without a fixed width both give -1, so QML cannot tell a
// misspelling from the flexible column.
double JobLayout::width(const QString& column) const {
    const std::optional<JobColumn> found = jobColumn(column.toStdString());
    if (!found) {
        return -1;
    }
    return JobListLayout::width(*found).value_or(-1);
}

QString JobLayout::stepLabel(int index) const {
    return QString::fromStdString(FrequencySteps::labelForIndex(index));
}

}  // namespace marnow::ui::qml
