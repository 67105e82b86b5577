#pragma once

#include "VorlixMenuBar/Tray/DBusTrayTypes.hpp"

#include <QDBusAbstractAdaptor>
#include <QDBusVariant>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace vorlix {

// A flat menu published over com.canonical.dbusmenu, the way a StatusNotifierItem's host draws
// the item's menu in its own toolkit. Entries are numbered from 1; 0 is the root.
class DBusMenuExporter final : public QObject {
    Q_OBJECT

public:
    struct Entry {
        int id = 0;
        QString label{};
        bool enabled = true;
        bool separator = false;

        bool operator==(const Entry&) const = default;
    };

    explicit DBusMenuExporter(QObject* parent = nullptr);

    // Replaces the entries; hosts are told only when something changed: the changed entries'
    // properties (ItemsPropertiesUpdated) when the same entries stand in the same order, else
    // that the layout changed (LayoutUpdated), so an open menu updates in place where it can.
    void setEntries(QList<Entry> entries);
    bool contains(int id) const { return id == 0 || find(id) != nullptr; }
    const QList<Entry>& entries() const { return entries_; }
    uint revision() const { return revision_; }

    // The layout under `parentId` (0 for the whole menu) down to `depth` levels (-1: all),
    // each entry with only the named properties (all when none are named).
    DBusMenuLayoutItem layout(int parentId, int depth, const QStringList& propertyNames) const;
    QVariantMap properties(int id, const QStringList& propertyNames) const;
    // A host reports a click on an entry; separators, disabled and unknown entries do nothing.
    void event(int id, const QString& eventId);

signals:
    void triggered(int id);
    void layoutUpdated(uint revision, int parentId);
    void itemsPropertiesUpdated(const vorlix::DBusMenuItemPropertiesList& updated,
                                const vorlix::DBusMenuItemKeysList& removed);

private:
    const Entry* find(int id) const;

    QList<Entry> entries_;
    uint revision_ = 1;
};

// The D-Bus face of DBusMenuExporter.
class DBusMenuAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    explicit DBusMenuAdaptor(DBusMenuExporter* menu);

    uint version() const { return 3; }
    QString textDirection() const;
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public slots:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   vorlix::DBusMenuLayoutItem& layout);
    vorlix::DBusMenuItemPropertiesList GetGroupProperties(const QList<int>& ids,
                                                          const QStringList& propertyNames);
    QDBusVariant GetProperty(int id, const QString& name);
    void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
    QList<int> EventGroup(const vorlix::DBusMenuEventList& events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

signals:
    void LayoutUpdated(uint revision, int parent);
    void ItemsPropertiesUpdated(const vorlix::DBusMenuItemPropertiesList& updatedProps,
                                const vorlix::DBusMenuItemKeysList& removedProps);
    void ItemActivationRequested(int id, uint timestamp);

private:
    DBusMenuExporter* menu_;
};

} // namespace vorlix
