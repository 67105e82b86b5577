#include "VorlixMenuBar/GraphicalSession.hpp"
#include "VorlixMenuBar/QuitOnSignal.hpp"
#include "VorlixMenuBar/VorlixMenuBarApp.hpp"

#include <QApplication>
#include <QTimer>

#ifdef __GLIBC__
#include <malloc.h>
#endif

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
#ifdef __GLIBC__
    // Starting up (font configuration above all) frees much of what it allocated, in pieces the
    // allocator keeps; an app that then idles in the tray for days gives them back once, after
    // the first events (the tray's own set-up) have been handled.
    QTimer::singleShot(2000, [] { malloc_trim(0); });
#endif
    return QApplication::exec();
}
