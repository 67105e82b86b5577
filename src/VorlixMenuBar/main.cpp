#include "VorlixMenuBar/Desktop/GraphicalSession.hpp"
#include "VorlixMenuBar/Desktop/PlatformChoice.hpp"
#include "VorlixMenuBar/Desktop/QuitOnSignal.hpp"
#include "VorlixMenuBar/Desktop/SingleInstance.hpp"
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
    const bool platformChosen = vorlix::PlatformChoice::apply();
    QApplication application(argc, argv);
    if (platformChosen) {
        vorlix::PlatformChoice::forget();
    }
    vorlix::SingleInstance instance;
    const vorlix::SingleInstance::Outcome outcome = instance.claim();
    if (outcome == vorlix::SingleInstance::Outcome::otherDidNotAnswer) {
        std::cerr << "Vorlix is already running but did not answer; this start ends." << std::endl;
    }
    if (!vorlix::SingleInstance::runs(outcome)) {
        return 0;
    }
    vorlix::QuitOnSignal quitOnSignal;
    vorlix::VorlixMenuBarApp app;
    instance.panelOpen = [&app] { return app.panelWindow().isVisible(); };
    QObject::connect(&instance, &vorlix::SingleInstance::activationRequested, &app,
                     &vorlix::VorlixMenuBarApp::showPanel);
#ifdef __GLIBC__
    // Starting up (font configuration above all) frees much of what it allocated, in pieces the
    // allocator keeps; an app that then idles in the tray for days gives them back once, after
    // the first events (the tray's own set-up) have been handled.
    QTimer::singleShot(2000, [] { malloc_trim(0); });
#endif
    return QApplication::exec();
}
