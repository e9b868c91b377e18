// The app shell's tests: MarnowApp with its real windows on a
// QGuiApplication (run offscreen with the software renderer), and the
// program Marnow run as a process.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "MarnowUI/qml/QmlSupport.hpp"
#include "MarnowUI/sessions/AppLocale.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Offscreen with the software renderer unless told otherwise (the test
    // discovery runs the program without CTest's environment).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
        qputenv("QT_QUICK_BACKEND", "software");
    }
    QGuiApplication app(argc, argv);
    marnow::ui::useCNumericLocale();
    marnow::ui::useFusionStyle();
    return RUN_ALL_TESTS();
}
