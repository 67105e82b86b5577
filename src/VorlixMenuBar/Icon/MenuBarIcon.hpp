#pragma once

#include "VorlixCore/status/PellBarTint.hpp"
#include "VorlixMenuBar/Icon/StressMarkView.hpp"

#include <QColor>
#include <QImage>

namespace vorlix::MenuBarIcon {

// Canvas of the icon in points; rendered at twice that in pixels.
inline constexpr int canvasPoints = 22;
inline constexpr int scale = 2;

// Text key of the rendered image that names the tint it was drawn for.
inline constexpr const char* tintTextKey = "vorlix.tint";

// The tint's opaque sRGB colour.
QColor color(PellBarTint tint);

// The icon for a tint: 44 x 44 pixels at device pixel ratio 2, transparent background, the
// stress mark filled with the glyph cut out (hollow ring with a solid glyph for unprotected).
// image.text(tintTextKey) is toString(tint).
QImage image(PellBarTint tint);

// The application's own mark: the filled stress mark in the calm blue. The window icon, the
// panel's brand icon and the installed icon files (SVG and PNG) are all drawn from it.
StressMarkView applicationMark();

// The application's own icon: applicationMark() drawn for a square of the given side in pixels.
QImage applicationIcon(int pixels);

} // namespace vorlix::MenuBarIcon
