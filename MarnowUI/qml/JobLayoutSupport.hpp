// JobLayout: the job list's shared measures and columns (JobListLayout.hpp)
// and the frequency steps' labels, as one QML singleton, so that the
// header and the rows line up and the views hold no tables of their own.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace marnow::ui::qml {

class JobLayout : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double name MEMBER name_ CONSTANT)
    Q_PROPERTY(double frequency MEMBER frequency_ CONSTANT)
    Q_PROPERTY(double sliderWidth MEMBER sliderWidth_ CONSTANT)
    Q_PROPERTY(double continuously MEMBER continuously_ CONSTANT)
    Q_PROPERTY(double off MEMBER off_ CONSTANT)
    Q_PROPERTY(double nextRun MEMBER nextRun_ CONSTANT)
    Q_PROPERTY(double status MEMBER status_ CONSTANT)
    Q_PROPERTY(double edit MEMBER edit_ CONSTANT)
    Q_PROPERTY(double disabledOpacity MEMBER disabledOpacity_ CONSTANT)
    Q_PROPERTY(double spacing MEMBER spacing_ CONSTANT)
    Q_PROPERTY(double rowHeight MEMBER rowHeight_ CONSTANT)
    Q_PROPERTY(double sidePadding MEMBER sidePadding_ CONSTANT)
    Q_PROPERTY(int lastIndex MEMBER lastIndex_ CONSTANT)
    Q_PROPERTY(QStringList columns READ columns CONSTANT)
    Q_PROPERTY(QString headerRow READ headerRow CONSTANT)

  public:
    explicit JobLayout(QObject* parent = nullptr);

    QStringList columns() const;
    QString headerRow() const;
    // The fixed width of a column by its name; -1 for "note" (the rest).
    Q_INVOKABLE double width(const QString& column) const;
    // "every 1m" … "every 1w"; an index outside 0 … 13 is held to it.
    Q_INVOKABLE QString stepLabel(int index) const;

  private:
    double name_;
    double frequency_;
    double sliderWidth_;
    double continuously_;
    double off_;
    double nextRun_;
    double status_;
    double edit_;
    double disabledOpacity_;
    double spacing_;
    double rowHeight_;
    double sidePadding_;
    int lastIndex_;
};

}  // namespace marnow::ui::qml
