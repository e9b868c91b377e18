#include "MarnowUI/sessions/AppLocale.hpp"

#include <clocale>

namespace marnow::ui {

void useCNumericLocale() {
    std::setlocale(LC_NUMERIC, "C");
}

}  // namespace marnow::ui
