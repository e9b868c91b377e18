/*
 * Tests whether escaping would alter a value, and if so gives back the escaped text in its place.
 */
#include "MarnowUI/model/SafeTextFieldText.hpp"

#include "MarnowUI/model/DisplayText.hpp"

namespace marnow::ui {

std::optional<std::string> SafeTextFieldText::readOnlyForm(std::string_view value) {
    // maxShown plays no part in this comparison; it limits only the text returned for a value that
    // differs.
    if (DisplayText::full(value) == value) {
        return std::nullopt;
    }
    return DisplayText::plain(value, maxShown);
}

std::string SafeTextFieldText::readOnlyAccessibleName(std::string_view label, std::string_view shown) {
    return std::string(label) + ", contains hidden characters: " + std::string(shown);
}

}  // namespace marnow::ui
