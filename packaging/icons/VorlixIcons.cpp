// Writes the application's icon files for the hicolor theme from the drawing the application
// itself uses: scalable/apps/vorlix-menubar.svg, recorded from the painter calls, and
// <N>x<N>/apps/vorlix-menubar.png rendered off screen at each size given.
//
// Usage: vorlix-icons OUTPUT_DIR SIZE...

#include "SvgRecorder.hpp"
#include "VorlixMenuBar/Icon/MenuBarIcon.hpp"

#include <QImage>
#include <QPainter>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Base name shared by the SVG and the PNG files; only the folder and the extension differ.
constexpr const char* iconName = "vorlix-menubar";

bool writeSvg(const std::filesystem::path& file) {
    using namespace vorlix;
    const double side = MenuBarIcon::canvasPoints;
    SvgRecorder recorder(QSizeF(side, side));
    {
        // The inner block ends the painter before the recording is read and before the recorder it
        // paints on is destroyed.
        QPainter painter(&recorder);
        if (!painter.isActive()) {
            std::cerr << "vorlix-icons: could not paint the scalable icon\n";
            return false;
        }
        MenuBarIcon::applicationMark().paint(painter, QSizeF(side, side));
    }
    // Checked before the file is opened, so an incomplete recording does not truncate an existing
    // icon.
    if (!recorder.complete()) {
        std::cerr << "vorlix-icons: the mark drew something an SVG path cannot carry\n";
        return false;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << recorder.document();
    // Buffered data may reach the disk only on closing, so the stream is tested afterwards; that
    // one test covers a failed open, write or close.
    out.close();
    if (!out) {
        std::cerr << "vorlix-icons: could not write " << file << "\n";
        return false;
    }
    return true;
}

bool writePng(const std::filesystem::path& file, int pixels) {
    const QImage image = vorlix::MenuBarIcon::applicationIcon(pixels);
    // An image that could not be rendered and one that could not be saved are reported with the
    // same message.
    if (image.isNull() || !image.save(QString::fromStdString(file.string()), "PNG")) {
        std::cerr << "vorlix-icons: could not write " << file << "\n";
        return false;
    }
    return true;
}

} // namespace

// Returns 2 for bad arguments, 1 when a folder or icon could not be written and 0 otherwise. All
// sizes are parsed before anything is created, so a mistyped one leaves the output directory
// untouched.
int main(int argc, char** argv) {
    std::vector<int> pixelSizes;
    for (int i = 2; i < argc; ++i) {
        const std::string size = argv[i];
        int pixels = 0;
        const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), pixels);
        // The whole argument must be consumed: "64px" parses as 64 but stops at "p" and is
        // refused, as are an empty argument, 0 and 4097.
        if (error != std::errc() || end != size.data() + size.size() || pixels < 1 ||
            pixels > 4096) {
            std::cerr << "vorlix-icons: not a size in pixels: " << size << "\n";
            return 2;
        }
        pixelSizes.push_back(pixels);
    }
    // With too few arguments the loop above has not run, and argv[1] is read only after this
    // check.
    if (argc < 3) {
        std::cerr << "Usage: vorlix-icons OUTPUT_DIR SIZE...\n";
        return 2;
    }
    const std::filesystem::path root = argv[1];
    std::error_code error;
    const std::filesystem::path scalable = root / "scalable" / "apps";
    std::filesystem::create_directories(scalable, error);
    bool ok = !error && writeSvg(scalable / (std::string(iconName) + ".svg"));
    for (int pixels : pixelSizes) {
        const std::string size = std::to_string(pixels) + "x" + std::to_string(pixels);
        const std::filesystem::path folder = root / size / "apps";
        std::filesystem::create_directories(folder, error);
        // Once something has failed no further PNG is written, though the remaining folders are
        // still created. Files written before the failure stay in place.
        ok = ok && !error && writePng(folder / (std::string(iconName) + ".png"), pixels);
    }
    return ok ? 0 : 1;
}
