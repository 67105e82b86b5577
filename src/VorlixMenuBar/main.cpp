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
#include <string_view>

namespace {

// --help and --version answer as a command-line program does, on any terminal: before the
// graphical session is looked for and before Qt, which would need a display.
constexpr const char* usage =
    "Usage: vorlix-menubar [--help] [--version] [Qt options such as -platform NAME]\n"
    "\n"
    "The Vorlix tray app: shows whether protection is on, the live load and swap, the local AI\n"
    "servers and what was set aside, and steers the checker `vorlix`. It stays in the tray of\n"
    "the desktop session it is started in (a second start opens the first one's panel).\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n";

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::cout << usage;
            return 0;
        }
        if (argument == "--version") {
            std::cout << "vorlix-menubar " << VORLIX_VERSION << "\n";
            return 0;
        }
    }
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
