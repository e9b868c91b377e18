// A locale whose decimal separator is a comma, for tests that show a
// number is read and written the same whatever the process locale says.
//
// commaLocale() compiles de_DE.UTF-8 with localedef (from the locales
// package's sources) into a private folder, once per process, and points
// LOCPATH at it, so that setlocale() finds it without touching the
// machine's locales. It gives the name to pass to setlocale, or nothing
// when the locale cannot be built here (the caller then skips).
//
// GUI thread only (it changes the environment).
#pragma once

#include <optional>
#include <string>

namespace marnow::ui::test {

std::optional<std::string> commaLocale();

// Sets LC_NUMERIC to the comma locale (true) or back to "C"; false when the
// comma locale is not available.
bool useCommaNumbers(bool on);

}  // namespace marnow::ui::test
