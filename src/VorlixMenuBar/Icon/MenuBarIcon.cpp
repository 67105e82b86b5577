/*
 * Renders the stress mark into transparent images, for the menu bar in the colour of a tint and
 * for the application in one fixed colour. Both work in the same 22-point canvas and leave the
 * shape to StressMarkView.
 */
#include "VorlixMenuBar/Icon/MenuBarIcon.hpp"

#include "VorlixCore/status/WindPalette.hpp"
#include "VorlixMenuBar/Icon/StressMarkView.hpp"

#include <QPainter>
#include <QString>

#include <cstdint>

namespace vorlix::MenuBarIcon {

QColor color(PellBarTint tint) {
    const std::uint32_t rgb = WindPalette::tintColor(tint);
    return QColor(WindPalette::redComponent(rgb), WindPalette::greenComponent(rgb),
                  WindPalette::blueComponent(rgb));
}

QImage image(PellBarTint tint) {
    QImage rendered(canvasPoints * scale, canvasPoints * scale,
                    QImage::Format_ARGB32_Premultiplied);
    // Must precede the painter, which takes its scale from it: 44 pixels at ratio 2 give the 22
    // points painted below.
    rendered.setDevicePixelRatio(scale);
    rendered.fill(Qt::transparent);
    {
        // The painter draws in points: the image's device pixel ratio scales it.
        QPainter painter(&rendered);
        if (painter.isActive()) {
            const StressMarkView view{tint == PellBarTint::unprotected, color(tint)};
            view.paint(painter, QSizeF(canvasPoints, canvasPoints));
        }
    }
    // Written even if painting could not start, so the tint can be read from the image regardless.
    rendered.setText(tintTextKey, QString::fromUtf8(toString(tint).data(),
                                                    static_cast<qsizetype>(toString(tint).size())));
    return rendered;
}

StressMarkView applicationMark() {
    return StressMarkView{false, color(PellBarTint::cool)};
}

QImage applicationIcon(int pixels) {
    QImage rendered(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    rendered.fill(Qt::transparent);
    QPainter painter(&rendered);
    if (painter.isActive()) {
        // Stretches the point canvas to the requested side: 64 pixels give 64 / 22, about 2.91.
        const double scale = static_cast<double>(pixels) / canvasPoints;
        painter.scale(scale, scale);
        applicationMark().paint(painter, QSizeF(canvasPoints, canvasPoints));
    }
    return rendered;
}

} // namespace vorlix::MenuBarIcon
