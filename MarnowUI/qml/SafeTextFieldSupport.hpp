// SafeTextFieldSupport: what SafeTextField.qml asks of C++: whether a value
// may be edited in place, and the escaped read-only form it shows instead
// (SafeTextFieldText.hpp). A QML singleton of Marnow.UI.
//
// GUI thread only (the QML engine's).
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace marnow::ui::qml {

class SafeTextFieldSupport : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString hiddenCharactersTip READ hiddenCharactersTip CONSTANT)
  public:
    using QObject::QObject;

    // The read-only text, or "" when the value may be edited.
    Q_INVOKABLE QString readOnlyForm(const QString& value) const;
    Q_INVOKABLE QString readOnlyAccessibleName(const QString& label, const QString& shown) const;
    QString hiddenCharactersTip() const;
};

}  // namespace marnow::ui::qml
