#pragma once

#include "VorlixMenuBar/Icon/MenuBarLabel.hpp"

#include <QColor>
#include <QImage>

namespace vorlix {
namespace MenuBarLabelImage {

// Layout of the label as a menu bar draws it beside the icon, in device-independent pixels.
inline constexpr int spacing = 5;
inline constexpr int textPixelSize = 13;
inline constexpr int scale = 2;

} // namespace MenuBarLabelImage

// A picture of the whole label: the icon, then the status word (bold), the compact strip and the
// recency line (semibold), each centred vertically, on a transparent background, at device pixel
// ratio 2. For pictures of the label where the tray itself shows only the icon.
QImage renderLabelImage(const QImage& icon, const MenuBarLabelWords& words,
                        const QColor& textColor);

} // namespace vorlix
