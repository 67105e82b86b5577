/*
 * Converts the tray and menu structures to and from their D-Bus form, and images to and from the
 * pixel arrays sent with them. Each type has a writer and a reader that must handle the same
 * fields in the same order, because D-Bus structures carry no field names. registerDBusTrayTypes()
 * makes Qt aware of these operators and has to run before such values are sent or received. The
 * image functions work separately from the operators: dbusImages() produces the values to send and
 * imageFromDBus() turns one back into a QImage.
 */
#include "VorlixMenuBar/Tray/DBusTrayTypes.hpp"

#include <QDBusMetaType>
#include <QtEndian>

#include <cstring>

namespace vorlix {

// The field order and types form the D-Bus signature, so a change here also changes what the other
// side of the bus must expect.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusImage& image) {
    argument.beginStructure();
    argument << image.width << image.height << image.pixels;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusImage& image) {
    argument.beginStructure();
    argument >> image.width >> image.height >> image.pixels;
    argument.endStructure();
    return argument;
}

// The image list inside is written through the DBusImage operator, so the structure nests.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusToolTip& toolTip) {
    argument.beginStructure();
    argument << toolTip.iconName << toolTip.images << toolTip.title << toolTip.description;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusToolTip& toolTip) {
    argument.beginStructure();
    argument >> toolTip.iconName >> toolTip.images >> toolTip.title >> toolTip.description;
    argument.endStructure();
    return argument;
}

// Writes the item and, through its children, the whole tree below it. Each child is wrapped in a
// variant because a D-Bus signature cannot contain itself; marshalling that variant calls this
// operator again for the child, which needs the type to be registered.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    // The element type is given up front, so an item without children still writes a correctly
    // typed empty array.
    argument.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const DBusMenuLayoutItem& child : item.children) {
        argument << QDBusVariant(QVariant::fromValue(child));
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    // The target may have been used before; without this, new children would be added to the old
    // ones.
    item.children.clear();
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant variant;
        argument >> variant;
        DBusMenuLayoutItem child;
        // A structure inside a variant arrives as a QDBusArgument that is not yet decoded.
        // Extracting it calls this reader again, one level deeper, until an item has no children.
        qvariant_cast<QDBusArgument>(variant.variant()) >> child;
        item.children.push_back(child);
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

// Here the properties are names with their values, as sent for entries whose properties changed.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemProperties& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemProperties& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

// Unlike DBusMenuItemProperties, this carries only the names of properties that no longer apply,
// without values.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemKeys& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemKeys& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

// One element of a grouped event call; the identifier and event name come before the data and
// timestamp.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event) {
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event) {
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

void registerDBusTrayTypes() {
    // The static's initializer runs once, even if several threads get here together, so every user
    // of these types may call this freely.
    static const bool registered = [] {
        qDBusRegisterMetaType<DBusImage>();
        qDBusRegisterMetaType<DBusImageList>();
        qDBusRegisterMetaType<DBusToolTip>();
        qDBusRegisterMetaType<DBusMenuLayoutItem>();
        qDBusRegisterMetaType<DBusMenuItemProperties>();
        qDBusRegisterMetaType<DBusMenuItemPropertiesList>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<DBusMenuItemKeysList>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<DBusMenuEventList>();
        // The lists are known as QList<...>; the slots name them by their aliases.
        qRegisterMetaType<DBusImageList>("vorlix::DBusImageList");
        qRegisterMetaType<DBusMenuItemPropertiesList>("vorlix::DBusMenuItemPropertiesList");
        qRegisterMetaType<DBusMenuItemKeysList>("vorlix::DBusMenuItemKeysList");
        qRegisterMetaType<DBusMenuEventList>("vorlix::DBusMenuEventList");
        return true;
    }();
    (void)registered;
}

// Gives one image per requested size, in the order of `sizes`; a null image gives an empty list.
DBusImageList dbusImages(const QImage& image, std::initializer_list<int> sizes) {
    DBusImageList images;
    if (image.isNull()) {
        return images;
    }
    for (const int size : sizes) {
        // The size is a bounding square, not the exact result: a 44x22 image at size 22 becomes
        // 22x11. That is why width and height are read from the scaled image below. The conversion
        // makes each pixel one 32-bit value with alpha on top, which the copy loop relies on.
        const QImage scaled =
            image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                .convertToFormat(QImage::Format_ARGB32);
        DBusImage out{scaled.width(), scaled.height(), {}};
        // Four bytes per pixel, so 22x11 needs 968. Widening the first factor makes the whole
        // product use qsizetype instead of int.
        out.pixels.resize(qsizetype(scaled.width()) * scaled.height() * 4);
        char* to = out.pixels.data();
        for (int y = 0; y < scaled.height(); ++y) {
            const auto* row = reinterpret_cast<const quint32*>(scaled.constScanLine(y));
            for (int x = 0; x < scaled.width(); ++x) {
                // Fixes the byte order to alpha, red, green, blue on any machine: 0x80FF0000 is
                // stored as 80 FF 00 00.
                qToBigEndian(row[x], to);
                to += 4;
            }
        }
        images.push_back(std::move(out));
    }
    return images;
}

// The reverse of the copy in dbusImages(); gives a null image when the data does not fit the
// stated size.
QImage imageFromDBus(const DBusImage& image) {
    // The loops below read exactly width x height x 4 bytes, so the array must have that length: a
    // 2x2 image needs 16. Zero and negative sizes are refused first, as two negative factors would
    // multiply to a positive length.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != qsizetype(image.width) * image.height * 4) {
        return {};
    }
    // A new QImage has undefined pixels; the loops fill every one of them.
    QImage out(image.width, image.height, QImage::Format_ARGB32);
    const char* from = image.pixels.constData();
    for (int y = 0; y < image.height; ++y) {
        auto* row = reinterpret_cast<quint32*>(out.scanLine(y));
        for (int x = 0; x < image.width; ++x) {
            // Reads the four bytes as a big-endian number, which gives the machine's own ARGB32
            // value and needs no alignment of the source.
            row[x] = qFromBigEndian<quint32>(from);
            from += 4;
        }
    }
    return out;
}

} // namespace vorlix
