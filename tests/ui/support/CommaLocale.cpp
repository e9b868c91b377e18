#include "tests/ui/support/CommaLocale.hpp"

#include <locale.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>

#include "tests/support/TestSupport.hpp"

namespace marnow::ui::test {

std::optional<std::string> commaLocale() {
    static const std::optional<std::string> name = []() -> std::optional<std::string> {
        static const auto folder = std::make_unique<marnow::test::TempDir>("comma-locale");
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + folder->file("de_DE.UTF-8") + "' >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
            return std::nullopt;
        }
        ::setenv("LOCPATH", folder->path().c_str(), 1);
        const char* previous = ::setlocale(LC_NUMERIC, nullptr);
        const std::string restore = previous != nullptr ? previous : "C";
        if (::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr ||
            std::string(::localeconv()->decimal_point) != ",") {
            ::setlocale(LC_NUMERIC, restore.c_str());
            return std::nullopt;
        }
        ::setlocale(LC_NUMERIC, restore.c_str());
        return std::string("de_DE.UTF-8");
    }();
    return name;
}

bool useCommaNumbers(bool on) {
    if (!on) {
        ::setlocale(LC_NUMERIC, "C");
        return true;
    }
    const auto name = commaLocale();
    return name && ::setlocale(LC_NUMERIC, name->c_str()) != nullptr;
}

}  // namespace marnow::ui::test
