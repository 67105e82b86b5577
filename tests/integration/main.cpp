#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

// Widgets, images and timers need an application object; tests run without a display.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QApplication::setOrganizationName("VorlixTests");
    QApplication::setApplicationName("app_checker_tests");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
