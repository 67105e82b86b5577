#pragma once

#include <QColor>
#include <QFont>

#include <cstdint>

// Qt forms of the panel's colours and fonts.
namespace vorlix::PanelPaint {

// An opaque sRGB colour (0xRRGGBB), optionally at an opacity.
inline QColor rgb(std::uint32_t value, double opacity = 1.0) {
    QColor color((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

// The application font at a size given in device-independent pixels (the panel's "points"),
// so that text keeps its size relative to the fixed-width panel whatever the screen's DPI.
inline QFont font(int size, QFont::Weight weight = QFont::Normal) {
    QFont f; // the application font
    f.setPixelSize(size);
    f.setWeight(weight);
    return f;
}

} // namespace vorlix::PanelPaint
