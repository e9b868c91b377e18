// The app's model and session tests run on a QCoreApplication, whose thread
// is the GUI thread of the sessions; no display is needed.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "MarnowUI/sessions/AppLocale.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    marnow::ui::useCNumericLocale();
    return RUN_ALL_TESTS();
}
