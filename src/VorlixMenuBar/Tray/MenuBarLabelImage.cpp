/*
 * Lays out and paints a label as one image in two passes. The first measures the words, each kept
 * with its font, and adds them to the icon's size to get the canvas; the second walks the same
 * list from left to right and draws. Both passes must apply the same gap rule, or the last word is
 * cut off.
 */
#include "VorlixMenuBar/Tray/MenuBarLabelImage.hpp"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QString>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vorlix {
namespace {

using namespace MenuBarLabelImage;

struct Word {
    QString text;
    QFont font;
    int width = 0;
    int height = 0;
};

QFont labelFont(QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(textPixelSize);
    font.setWeight(weight);
    return font;
}

Word measured(const std::string& text, QFont::Weight weight) {
    Word word{QString::fromStdString(text), labelFont(weight)};
    const QFontMetrics metrics(word.font);
    word.width = metrics.horizontalAdvance(word.text);
    word.height = metrics.height();
    return word;
}

} // namespace

QImage renderLabelImage(const QImage& icon, const MenuBarLabelWords& words,
                        const QColor& textColor) {
    std::vector<Word> parts;
    parts.push_back(measured(words.statusWord, QFont::Bold));
    if (words.strip) {
        parts.push_back(measured(*words.strip, QFont::DemiBold));
    }
    if (words.recency) {
        parts.push_back(measured(*words.recency, QFont::DemiBold));
    }

    // Pixels become layout units, rounded up: an icon 44 pixels wide at ratio 2 counts as 22. A
    // null icon takes no room.
    const qreal iconDpr = icon.isNull() ? 1.0 : icon.devicePixelRatio();
    const int iconWidth = icon.isNull() ? 0 : static_cast<int>(std::ceil(icon.width() / iconDpr));
    const int iconHeight = icon.isNull() ? 0 : static_cast<int>(std::ceil(icon.height() / iconDpr));
    int width = iconWidth;
    int height = iconHeight;
    for (const Word& part : parts) {
        // An icon of 22 with words of 40 and 30 gives 22 + 5 + 40 + 5 + 30 = 102; without the
        // icon, no gap leads.
        width += (width > 0 ? spacing : 0) + part.width;
        height = std::max(height, part.height);
    }
    // A zero-sized QImage is null and cannot be painted on.
    width = std::max(width, 1);
    height = std::max(height, 1);

    QImage image(width * scale, height * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    // A new QImage's pixels are uninitialised.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    int x = 0;
    if (iconWidth > 0) {
        painter.drawImage(QRectF(0, (height - iconHeight) / 2.0, iconWidth, iconHeight), icon);
        x = iconWidth;
    }
    painter.setPen(textColor);
    for (const Word& part : parts) {
        if (x > 0) {
            x += spacing;
        }
        painter.setFont(part.font);
        // Half units stay sharp: an offset of 2.5 is 5 whole pixels at scale 2.
        painter.drawText(QRectF(x, (height - part.height) / 2.0, part.width, part.height),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, part.text);
        x += part.width;
    }
    return image;
}

} // namespace vorlix
