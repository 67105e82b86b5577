// Small probes the package test runs against the files of the extracted package, so it asks
// the application's own code rather than a copy of its rules.
//
//   package-check login-exec EXECUTABLE       the Exec value Open at Login writes for it
//   package-check login-status DIR EXECUTABLE the login item's status for
//   DIR/vorlix-menubar.desktop package-check compare-images A B          "DIFFERING TOTAL": pixels
//   of A and B (same size)
//                                             with a channel more than 10% apart

#include "VorlixMenuBar/Housekeeping/LoginItemService.hpp"

#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int loginExec(const std::string& executable) {
    QTemporaryDir directory;
    if (!directory.isValid()) {
        std::cerr << "package-check: no temporary directory\n";
        return 1;
    }
    vorlix::XdgAutostartLoginItem item(directory.path().toStdString(), executable);
    if (const auto error = item.registerApp()) {
        std::cerr << "package-check: " << *error << "\n";
        return 1;
    }
    std::ifstream entry(item.entryPath());
    std::string line;
    while (std::getline(entry, line)) {
        if (line.rfind("Exec=", 0) == 0) {
            std::cout << line.substr(5) << "\n";
            return 0;
        }
    }
    std::cerr << "package-check: the login entry has no Exec line\n";
    return 1;
}

int loginStatus(const std::string& directory, const std::string& executable) {
    const vorlix::XdgAutostartLoginItem item(directory, executable);
    std::cout << vorlix::toString(item.status()) << "\n";
    return 0;
}

int compareImages(const std::string& first, const std::string& second) {
    const QImage a = QImage(QString::fromStdString(first)).convertToFormat(QImage::Format_ARGB32);
    const QImage b = QImage(QString::fromStdString(second)).convertToFormat(QImage::Format_ARGB32);
    if (a.isNull() || b.isNull() || a.size() != b.size()) {
        std::cerr << "package-check: cannot compare " << first << " and " << second << "\n";
        return 1;
    }
    constexpr int tolerance = 26;
    long differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            const int distance =
                std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
            differing += distance > tolerance ? 1 : 0;
        }
    }
    std::cout << differing << " " << static_cast<long>(a.width()) * a.height() << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "login-exec" && argc == 3) {
        return loginExec(argv[2]);
    }
    if (command == "login-status" && argc == 4) {
        return loginStatus(argv[2], argv[3]);
    }
    if (command == "compare-images" && argc == 4) {
        return compareImages(argv[2], argv[3]);
    }
    std::cerr << "Usage: package-check login-exec EXECUTABLE | login-status DIR EXECUTABLE | "
                 "compare-images A B\n";
    return 2;
}
