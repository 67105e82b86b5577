#pragma once

#include "VorlixCore/PellBarTint.hpp"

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

// The application's own icon: the stress mark in the calm blue, drawn for a square of the given
// side in pixels (window icon, the panel's brand icon).
QImage applicationIcon(int pixels);

} // namespace vorlix::MenuBarIcon
