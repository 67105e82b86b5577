#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

// Widgets, images and timers need an application object; tests run without a display. Listing
// the tests (what test discovery does) needs none, and starts no Qt: as root without
// XDG_RUNTIME_DIR Qt would make itself a runtime directory in /tmp just to be asked for names.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QApplication::setOrganizationName("VorlixTests");
    QApplication::setApplicationName("menubar_tests");
    return RUN_ALL_TESTS();
}
