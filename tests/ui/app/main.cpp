// The app shell's tests: MarnowApp with its real windows on a
// QGuiApplication (run offscreen with the software renderer), and the
// program Marnow run as a process.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "MarnowUI/qml/QmlSupport.hpp"
#include "MarnowUI/sessions/AppLocale.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication app(argc, argv);
    marnow::ui::useCNumericLocale();
    marnow::ui::useFusionStyle();
    return RUN_ALL_TESTS();
}
