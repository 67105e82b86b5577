/*
 * Holds a flat list of menu entries and serves it to a tray host over D-Bus. setEntries() compares
 * the new list with the stored one and signals either a new layout or just the changed properties;
 * the adaptor relays those signals to the bus. In the other direction the adaptor passes host
 * calls to the exporter, which answers from the stored list or turns a click into triggered().
 * Both the answers and the change messages build on properties(), so a host sees the same values
 * either way.
 */
#include "VorlixMenuBar/Tray/DBusMenuExporter.hpp"

#include <QGuiApplication>

#include <algorithm>

namespace vorlix {

// The D-Bus types have to be registered before any of them is marshalled; further calls do
// nothing.
DBusMenuExporter::DBusMenuExporter(QObject* parent) : QObject(parent) {
    registerDBusTrayTypes();
}

// Tells hosts as little as possible. The revision grows only when the layout changes, not for
// property updates.
void DBusMenuExporter::setEntries(QList<Entry> entries) {
    if (entries == entries_) {
        return;
    }
    // "Shape" is the sequence of identifiers and separator flags. The sizes are compared first
    // because std::equal is given no end for the stored list and would read past it if that were
    // shorter.
    const bool sameShape = entries.size() == entries_.size() &&
                           std::equal(entries.begin(), entries.end(), entries_.begin(),
                                      [](const Entry& a, const Entry& b) {
                                          return a.id == b.id && a.separator == b.separator;
                                      });
    if (!sameShape) {
        // The list and revision are updated before the signal, so a slot that asks for the layout
        // at once gets the new one. Parent 0 is the root, that is, the whole menu.
        entries_ = std::move(entries);
        ++revision_;
        emit layoutUpdated(revision_, 0);
        return;
    }
    DBusMenuItemPropertiesList updated;
    DBusMenuItemKeysList removed;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries[i] == entries_[i]) {
            continue;
        }
        // Must be taken before the entry is overwritten, because properties() looks the identifier
        // up in the stored list.
        const QVariantMap before = properties(entries_[i].id, {});
        entries_[i] = entries[i];
        const QVariantMap after = properties(entries_[i].id, {});
        QVariantMap changed;
        QStringList gone;
        for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
            // A key that was absent before yields an invalid value, which differs from the new
            // one. So an entry that becomes disabled reports enabled=false as changed.
            if (before.value(it.key()) != it.value()) {
                changed.insert(it.key(), it.value());
            }
        }
        for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
            // An entry that becomes enabled again loses its "enabled" key; naming it as removed
            // sends the host back to the default.
            if (!after.contains(it.key())) {
                gone.push_back(it.key());
            }
        }
        if (!changed.isEmpty()) {
            updated.push_back({entries_[i].id, changed});
        }
        if (!gone.isEmpty()) {
            removed.push_back({entries_[i].id, gone});
        }
    }
    // Both lists can be empty although an entry differs: a separator's label, for example, is
    // never sent.
    if (!updated.isEmpty() || !removed.isEmpty()) {
        emit itemsPropertiesUpdated(updated, removed);
    }
}

// The pointer leads into the stored list, so it must not be kept across setEntries(). Null means
// no entry has this identifier.
const DBusMenuExporter::Entry* DBusMenuExporter::find(int id) const {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [id](const Entry& entry) { return entry.id == id; });
    return it == entries_.end() ? nullptr : &*it;
}

// Builds the full set first, then filters it. An unknown identifier gives an empty map, and
// requested names that are not set are left out.
QVariantMap DBusMenuExporter::properties(int id, const QStringList& propertyNames) const {
    QVariantMap all;
    if (id == 0) {
        all.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    } else if (const Entry* entry = find(id)) {
        if (entry->separator) {
            all.insert(QStringLiteral("type"), QStringLiteral("separator"));
        } else {
            // An underscore marks the access key; a literal one is doubled.
            QString label = entry->label;
            // replace() changes the string in place, hence the copy above. "my_model" is sent as
            // "my__model".
            all.insert(QStringLiteral("label"), label.replace('_', QStringLiteral("__")));
        }
        // Absent properties take the protocol's defaults (enabled, visible), so only the
        // exception is sent.
        if (!entry->enabled) {
            all.insert(QStringLiteral("enabled"), false);
        }
    }
    if (propertyNames.isEmpty()) {
        return all;
    }
    QVariantMap chosen;
    for (const QString& name : propertyNames) {
        if (const auto it = all.constFind(name); it != all.constEnd()) {
            chosen.insert(name, *it);
        }
    }
    return chosen;
}

// Only the root has children, so a depth of 1 and -1 give the same result, and 0 gives the root
// alone. Any other parent comes back as a single item without children.
DBusMenuLayoutItem DBusMenuExporter::layout(int parentId, int depth,
                                            const QStringList& propertyNames) const {
    DBusMenuLayoutItem item{parentId, properties(parentId, propertyNames), {}};
    if (parentId == 0 && depth != 0) {
        for (const Entry& entry : entries_) {
            item.children.push_back({entry.id, properties(entry.id, propertyNames), {}});
        }
    }
    return item;
}

void DBusMenuExporter::event(int id, const QString& eventId) {
    const Entry* entry = find(id);
    // Other event kinds, such as hovering, are ignored. The enabled test also covers a host that
    // still shows an older state of the entry.
    if (entry && entry->enabled && !entry->separator && eventId == QLatin1String("clicked")) {
        emit triggered(id);
    }
}

// The menu is also the QObject parent, so it deletes the adaptor and menu_ stays valid for the
// adaptor's life.
DBusMenuAdaptor::DBusMenuAdaptor(DBusMenuExporter* menu) : QDBusAbstractAdaptor(menu), menu_(menu) {
    connect(menu_, &DBusMenuExporter::layoutUpdated, this, &DBusMenuAdaptor::LayoutUpdated);
    connect(menu_, &DBusMenuExporter::itemsPropertiesUpdated, this,
            &DBusMenuAdaptor::ItemsPropertiesUpdated);
}

QString DBusMenuAdaptor::textDirection() const {
    return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl")
                                                                 : QStringLiteral("ltr");
}

// Qt sends the return value as the first output and the non-const reference as the second, so a
// host receives the revision, then the layout.
uint DBusMenuAdaptor::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                                DBusMenuLayoutItem& layout) {
    layout = menu_->layout(parentId, recursionDepth, propertyNames);
    return menu_->revision();
}

// Each requested identifier gets an item in the same order; an unknown one has an empty map.
DBusMenuItemPropertiesList DBusMenuAdaptor::GetGroupProperties(const QList<int>& ids,
                                                               const QStringList& propertyNames) {
    DBusMenuItemPropertiesList list;
    for (const int id : ids) {
        list.push_back({id, menu_->properties(id, propertyNames)});
    }
    return list;
}

QDBusVariant DBusMenuAdaptor::GetProperty(int id, const QString& name) {
    return QDBusVariant(menu_->properties(id, {name}).value(name));
}

// The data and timestamp sent by the host are not used.
void DBusMenuAdaptor::Event(int id, const QString& eventId, const QDBusVariant&, uint) {
    menu_->event(id, eventId);
}

// Handles the events in order and returns the identifiers not found. The root counts as known,
// though a click on it triggers nothing.
QList<int> DBusMenuAdaptor::EventGroup(const DBusMenuEventList& events) {
    QList<int> unknown;
    for (const DBusMenuEvent& event : events) {
        if (menu_->contains(event.id)) {
            menu_->event(event.id, event.eventId);
        } else {
            unknown.push_back(event.id);
        }
    }
    return unknown;
}

bool DBusMenuAdaptor::AboutToShow(int) {
    // The entries are always current; the host never needs to fetch the layout again.
    return false;
}

QList<int> DBusMenuAdaptor::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
    // Nothing to fetch again for any entry; the ones this menu does not have are named.
    idErrors.clear();
    // The root is accepted here as well, since contains() is true for 0.
    for (const int id : ids) {
        if (!menu_->contains(id)) {
            idErrors.push_back(id);
        }
    }
    return {};
}

} // namespace vorlix
