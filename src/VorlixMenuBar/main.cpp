#include "VorlixMenuBar/GraphicalSession.hpp"
#include "VorlixMenuBar/QuitOnSignal.hpp"
#include "VorlixMenuBar/VorlixMenuBarApp.hpp"

#include <QApplication>

#include <iostream>

int main(int argc, char** argv) {
    // Before QApplication, whose platform plugin would fail with a message about plugins.
    if (!vorlix::GraphicalSession::available()) {
        std::cerr << vorlix::GraphicalSession::missingMessage << std::endl;
        return 1;
    }
    QApplication application(argc, argv);
    vorlix::QuitOnSignal quitOnSignal;
    vorlix::VorlixMenuBarApp app;
    return QApplication::exec();
}
