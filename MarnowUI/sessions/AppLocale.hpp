// Qt sets the process's locale from the environment when the application
// object is made, which would give strtod and printf a decimal comma in
// some languages. useCNumericLocale() puts LC_NUMERIC back to "C"; every
// program of the app calls it right after creating its application object,
// since the JSON writers and the "%.1f" texts need a point. Numbers appear in
// the user's locale only where a screen asks for it, through QLocale.
#pragma once

namespace marnow::ui {

void useCNumericLocale();

}  // namespace marnow::ui
