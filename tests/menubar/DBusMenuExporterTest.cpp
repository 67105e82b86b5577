/*
 * Checks which signal a tray menu sends when its entries are replaced: changed properties for the
 * same shape, a new layout for a different one. Each case sets a base menu, attaches signal spies,
 * applies the next menu and compares what was sent, including the revision.
 */
#include "VorlixMenuBar/Tray/DBusMenuExporter.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <vector>

namespace vorlix {
namespace {

using Entry = DBusMenuExporter::Entry;

// The values are id, label, enabled and separator, in that order.
const QList<Entry> baseMenu = {
    {1, "On", false, false},
    {2, {}, true, true},
    {3, "Open Vorlix", true, false},
};

TEST(DBusMenuExporter, ChangedEntriesGoOutAsTheirPropertiesAndNewShapesAsANewLayout) {
    struct Case {
        const char* name;
        QList<Entry> next;
        // Expected ItemsPropertiesUpdated: (id, changed properties) and (id, removed names).
        DBusMenuItemPropertiesList updated;
        // A property returning to its default is reported by name here instead of with a value:
        // enabled going from false to true lists "enabled" as removed.
        DBusMenuItemKeysList removed;
        bool newLayout;
    };
    const std::vector<Case> cases = {
        {"the status line's text",
         {{1, "Held", false, false}, baseMenu[1], baseMenu[2]},
         {{1, {{"label", "Held"}}}},
         {},
         false},
        {"an entry turns disabled",
         {baseMenu[0], baseMenu[1], {3, "Open Vorlix", false, false}},
         {{3, {{"enabled", false}}}},
         {},
         false},
        {"an entry turns enabled: the property goes back to its default",
         {{1, "On", true, false}, baseMenu[1], baseMenu[2]},
         {},
         {{1, {"enabled"}}},
         false},
        {"an underscore is doubled in what goes out",
         {{1, "a_b", false, false}, baseMenu[1], baseMenu[2]},
         {{1, {{"label", "a__b"}}}},
         {},
         false},
        {"an entry more",
         {baseMenu[0], baseMenu[1], baseMenu[2], {4, "Quit", true, false}},
         {},
         {},
         true},
        {"an entry becomes a separator",
         {baseMenu[0], baseMenu[1], {3, {}, true, true}},
         {},
         {},
         true},
    };
    for (const Case& c : cases) {
        DBusMenuExporter menu;
        // Set before the spies are attached, so the announcement of the first layout is not
        // counted.
        menu.setEntries(baseMenu);
        const uint revision = menu.revision();
        QSignalSpy properties(&menu, &DBusMenuExporter::itemsPropertiesUpdated);
        QSignalSpy layout(&menu, &DBusMenuExporter::layoutUpdated);
        menu.setEntries(c.next);
        EXPECT_EQ(menu.entries(), c.next) << c.name;
        EXPECT_EQ(layout.count(), c.newLayout ? 1 : 0) << c.name;
        // The revision numbers layouts, so a mere property change must leave it alone.
        EXPECT_EQ(menu.revision(), c.newLayout ? revision + 1 : revision) << c.name;
        // Stops the test here on a mismatch, because the code below indexes the first recorded
        // signal.
        ASSERT_EQ(properties.count(), c.newLayout ? 0 : 1) << c.name;
        if (!c.newLayout) {
            const auto updated = properties[0][0].value<DBusMenuItemPropertiesList>();
            const auto removed = properties[0][1].value<DBusMenuItemKeysList>();
            ASSERT_EQ(updated.size(), c.updated.size()) << c.name;
            for (qsizetype i = 0; i < updated.size(); ++i) {
                EXPECT_EQ(updated[i].id, c.updated[i].id) << c.name;
                EXPECT_EQ(updated[i].properties, c.updated[i].properties) << c.name;
            }
            ASSERT_EQ(removed.size(), c.removed.size()) << c.name;
            for (qsizetype i = 0; i < removed.size(); ++i) {
                EXPECT_EQ(removed[i].id, c.removed[i].id) << c.name;
                EXPECT_EQ(removed[i].properties, c.removed[i].properties) << c.name;
            }
        }
        // The same entries again: nothing to tell.
        menu.setEntries(c.next);
        // The total stays at the one signal from the real change; a repeat that announced anything
        // would raise it to 2.
        EXPECT_EQ(properties.count() + layout.count(), 1) << c.name;
    }
}

} // namespace
} // namespace vorlix
