#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QImage>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace vorlix {

// One picture of an icon as a StatusNotifierItem sends it: (iiay), the pixels ARGB32 in network
// byte order, row after row.
struct DBusImage {
    int width = 0;
    int height = 0;
    QByteArray pixels{};

    bool operator==(const DBusImage&) const = default;
};
using DBusImageList = QList<DBusImage>;

// The tooltip of a StatusNotifierItem: (sa(iiay)ss) — icon name, icon pictures, title and body.
struct DBusToolTip {
    QString iconName{};
    DBusImageList images{};
    QString title{};
    QString description{};

    bool operator==(const DBusToolTip&) const = default;
};

// One entry of a com.canonical.dbusmenu layout: (ia{sv}av), the children as variants of the
// same structure.
struct DBusMenuLayoutItem {
    int id = 0;
    QVariantMap properties{};
    QList<DBusMenuLayoutItem> children{};
};

// One entry's properties for GetGroupProperties: (ia{sv}).
struct DBusMenuItemProperties {
    int id = 0;
    QVariantMap properties{};
};
using DBusMenuItemPropertiesList = QList<DBusMenuItemProperties>;

// The properties an entry no longer has, for ItemsPropertiesUpdated: (ias).
struct DBusMenuItemKeys {
    int id = 0;
    QStringList properties{};
};
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;

// One event of EventGroup: (isvu).
struct DBusMenuEvent {
    int id = 0;
    QString eventId{};
    QDBusVariant data{};
    uint timestamp = 0;
};
using DBusMenuEventList = QList<DBusMenuEvent>;

QDBusArgument& operator<<(QDBusArgument& argument, const DBusImage& image);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusImage& image);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusToolTip& toolTip);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusToolTip& toolTip);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemProperties& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemProperties& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemKeys& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemKeys& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event);

// Makes the types above known to QtDBus, under the names the adaptors' slots and signals spell
// them with as well: QtDBus looks a parameter's type up by that name and leaves out any method
// whose name it does not know. Safe to call more than once.
void registerDBusTrayTypes();

// The icon in the sizes a panel asks for, each a square of `size` pixels scaled smoothly from
// `image`, in the byte order the protocol wants. An empty image gives no pictures.
DBusImageList dbusImages(const QImage& image, std::initializer_list<int> sizes);

// The picture back as an image, for tests and for checking what was sent.
QImage imageFromDBus(const DBusImage& image);

} // namespace vorlix

Q_DECLARE_METATYPE(vorlix::DBusImage)
Q_DECLARE_METATYPE(vorlix::DBusToolTip)
Q_DECLARE_METATYPE(vorlix::DBusMenuLayoutItem)
Q_DECLARE_METATYPE(vorlix::DBusMenuItemProperties)
Q_DECLARE_METATYPE(vorlix::DBusMenuItemKeys)
Q_DECLARE_METATYPE(vorlix::DBusMenuEvent)
