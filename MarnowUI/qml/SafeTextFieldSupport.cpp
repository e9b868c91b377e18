/*
 * Passes QML strings to the plain C++ text rules and back, converting through UTF-8 each way.
 */
#include "MarnowUI/qml/SafeTextFieldSupport.hpp"

#include "MarnowUI/model/SafeTextFieldText.hpp"

namespace marnow::ui::qml {

QString SafeTextFieldSupport::readOnlyForm(const QString& value) const {
    const auto shown = SafeTextFieldText::readOnlyForm(value.toStdString());
    // A missing result becomes a null QString, which QML sees as an empty string, so the two cases
    // look alike there.
    return shown ? QString::fromStdString(*shown) : QString();
}

QString SafeTextFieldSupport::readOnlyAccessibleName(const QString& label, const QString& shown) const {
    return QString::fromStdString(
        SafeTextFieldText::readOnlyAccessibleName(label.toStdString(), shown.toStdString()));
}

QString SafeTextFieldSupport::hiddenCharactersTip() const {
    return QString::fromUtf8(SafeTextFieldText::hiddenCharactersTip);
}

}  // namespace marnow::ui::qml
