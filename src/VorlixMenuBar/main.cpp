#include "VorlixMenuBar/GraphicalSession.hpp"
#include "VorlixMenuBar/PlatformChoice.hpp"
#include "VorlixMenuBar/QuitOnSignal.hpp"
#include "VorlixMenuBar/SingleInstance.hpp"
#include "VorlixMenuBar/VorlixMenuBarApp.hpp"

#include <QApplication>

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
    return QApplication::exec();
}
