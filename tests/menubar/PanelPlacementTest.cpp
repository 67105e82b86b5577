/*
 * Checks on plain numbers, with no window opened, where the panel goes and what an activation of
 * the tray icon does. Placement prefers the icon's rectangle and falls back on a point; when there
 * is no click either, `unplacedAnchor` supplies that point and it passes through the same
 * `topLeft` as a cursor would. A separate table settles which reported click positions can belong
 * to a tray icon at all. The toggle gets its times as arguments, so its guard against reopening is
 * tested without waiting.
 */
#include "VorlixMenuBar/Desktop/PanelPlacement.hpp"
#include "VorlixMenuBar/Desktop/PanelToggle.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorlix {
namespace {

using namespace std::chrono_literals;

// An empty `icon` makes `cursor` count, and an empty `available` switches clamping off.
// Coordinates are global across screens, so a screen to the right of a 1280-wide one starts at x
// 1280.
struct PlacementCase {
    const char* name;
    QRect icon;
    QPoint cursor;
    QSize panel;
    QRect available;
    QPoint topLeft;
};

TEST(PanelPlacement, UnderTheIconElseAtTheCursorAlwaysOnScreen) {
    const QRect screen(0, 0, 1280, 800);
    const QSize panel(380, 500);
    // Rows with a usable icon pass this off-screen point, and none of them expects the place it
    // would lead to, so a result taken from the cursor by mistake shows up.
    const QPoint nowhere(-1, -1);
    // The expected points follow from centring plus a gap of 4 pixels. In the first row the icon's
    // centre is 600 + 11 = 611, minus half the panel (190) gives x 421, and y is 0 + 22 + 4 = 26.
    // Above a bottom bar it is 776 - 4 - 500 = 272. With a 600-high panel and the icon at y 300,
    // 474 rows would show below and 296 above, so below wins and clamping moves y from 326 to 800
    // - 600 = 200.
    const std::vector<PlacementCase> cases = {
        {"icon in the middle of a top bar: centred under it", QRect(600, 0, 22, 22), nowhere, panel,
         screen, QPoint(421, 26)},
        {"icon at the right end: clamped to the right edge", QRect(1257, 1, 22, 22), nowhere, panel,
         screen, QPoint(900, 27)},
        {"icon at the left end: clamped to the left edge", QRect(2, 1, 22, 22), nowhere, panel,
         screen, QPoint(0, 27)},
        {"icon in a bottom bar: above it", QRect(1200, 776, 24, 24), nowhere, panel, screen,
         QPoint(900, 272)},
        {"work area below a top bar: panel stays inside it", QRect(600, 0, 22, 22), nowhere, panel,
         QRect(0, 30, 1280, 770), QPoint(421, 30)},
        {"second screen to the right", QRect(2500, 0, 22, 22), nowhere, panel,
         QRect(1280, 0, 1920, 1080), QPoint(2321, 26)},
        {"no room above or below: the side that shows more, then clamped", QRect(600, 300, 22, 22),
         nowhere, QSize(380, 600), screen, QPoint(421, 200)},
        {"no icon geometry: at the cursor", QRect(), QPoint(100, 50), panel, screen,
         QPoint(100, 50)},
        {"cursor near the bottom right: flipped up and left", QRect(), QPoint(1270, 790), panel,
         screen, QPoint(890, 290)},
        {"panel taller than the screen: top-left corner stays on screen", QRect(), QPoint(50, 50),
         QSize(380, 1000), screen, QPoint(50, 0)},
        {"empty icon rectangle counts as unknown", QRect(700, 0, 0, 0), QPoint(10, 10), panel,
         screen, QPoint(10, 10)},
        {"no screen at all: nothing to clamp to", QRect(1257, 1, 22, 22), nowhere, panel, QRect(),
         QPoint(1078, 27)},
    };
    for (const PlacementCase& c : cases) {
        EXPECT_EQ(PanelPlacement::topLeft(c.icon, c.cursor, c.panel, c.available), c.topLeft)
            << c.name;
    }
}

TEST(PanelPlacement, AClickPositionCountsOnlyWhereATrayIconCanBe) {
    // A 1280x800 screen with a 30-pixel top bar, and a second screen to its right.
    const QList<PanelPlacement::ScreenArea> screens = {
        {QRect(0, 0, 1280, 800), QRect(0, 30, 1280, 770)},
        {QRect(1280, 0, 1920, 1080), QRect(1280, 0, 1920, 1080)},
    };
    struct Case {
        const char* name;
        QPoint point;
        bool plausible;
    };
    // Being close to a screen edge is not enough. (40, 30) is refused although it touches the
    // bar's lower edge, because small offsets from the corner look like coordinates inside the
    // icon's own widget, while (60, 12) passes. (700, 40) lies 10 pixels below the bar and still
    // counts. (-5, 300) is near the left edge, but no screen contains it.
    const std::vector<Case> cases = {
        {"in the top bar's indicator area", QPoint(1200, 12), true},
        {"in the top bar near its left end", QPoint(60, 12), true},
        {"just under the bar, as some hosts give the icon's lower edge", QPoint(700, 40), true},
        {"near the right edge (a side panel)", QPoint(1270, 400), true},
        {"near the bottom edge (a bottom panel)", QPoint(600, 790), true},
        {"top of the second screen", QPoint(2500, 10), true},
        {"widget-relative, as waybar sends it", QPoint(12, 10), false},
        {"widget-relative, bottom right of a large icon", QPoint(40, 30), false},
        {"mid-screen: no panel is there", QPoint(640, 400), false},
        {"middle of the second screen", QPoint(2200, 500), false},
        {"off every screen", QPoint(5000, 5000), false},
        {"negative: off every screen", QPoint(-5, 300), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PanelPlacement::plausibleClick(c.point, screens), c.plausible) << c.name;
    }
    // A thick panel along the left edge: anywhere on it is on a panel.
    const QList<PanelPlacement::ScreenArea> leftDock = {
        {QRect(0, 0, 1280, 800), QRect(100, 0, 1180, 800)}};
    // x 90 falls in the strip 0 to 99 that the work area leaves out, so it counts despite being
    // far from the top and bottom edges.
    EXPECT_TRUE(PanelPlacement::plausibleClick(QPoint(90, 400), leftDock));
    EXPECT_FALSE(PanelPlacement::plausibleClick(QPoint(400, 400), leftDock));
    // With an empty screen list no point can be placed, not even one at a typical bar height.
    EXPECT_FALSE(PanelPlacement::plausibleClick(QPoint(600, 12), {}));
}

TEST(PanelPlacement, WithoutAClickTheTopRightOfTheWorkAreaClearOfAnUntoldBar) {
    const QSize panel(380, 500);
    struct Case {
        const char* name;
        PanelPlacement::ScreenArea screen;
        QPoint topLeft;
    };
    // The x values are the work area's right end minus the panel width: 1280 - 380 = 900, and 1280
    // + 1920 - 380 = 2820. The y value is the work area's top where it differs from the screen's,
    // else the assumed bar height.
    const Case cases[] = {
        // The bar's strut is in the work area (XFCE, GNOME on X11): right under it.
        {"bar told", {QRect(0, 0, 1280, 800), QRect(0, 30, 1280, 770)}, QPoint(900, 30)},
        {"bar told, second screen",
         {QRect(1280, 0, 1920, 1080), QRect(1280, 28, 1920, 1052)},
         QPoint(2820, 28)},
        // sway under Xwayland: the work area is the whole output although waybar covers its
        // top; the panel must not open under the bar.
        {"bar untold",
         {QRect(0, 0, 1280, 800), QRect(0, 0, 1280, 800)},
         QPoint(900, PanelPlacement::assumedTopBarHeight)},
        {"bar untold, second screen",
         {QRect(1280, 0, 1920, 1080), QRect(1280, 0, 1920, 1080)},
         QPoint(2820, PanelPlacement::assumedTopBarHeight)},
    };
    for (const Case& c : cases) {
        const QRect area = c.screen.available;
        // The empty icon rectangle makes `topLeft` treat the anchor as the cursor, so the anchor
        // and the clamping are checked together.
        EXPECT_EQ(
            PanelPlacement::topLeft({}, PanelPlacement::unplacedAnchor(c.screen), panel, area),
            c.topLeft)
            << c.name;
    }
    // No screen at all: nothing to keep clear of, and nothing made up.
    EXPECT_EQ(PanelPlacement::unplacedAnchor({}), QPoint(0, 0));
}

TEST(PanelToggle, OnlyXwaylandNeedsAShieldAndOnlyGnomeTheActivatedWindow) {
    struct Case {
        const char* platform;
        bool wayland;
        const char* desktop;
        bool activatedWindow;
        bool shield;
    };
    // The shield column is true just where the platform is xcb and the session is Wayland. The
    // activated window also needs GNOME as a whole entry of the colon-separated desktop list:
    // "ubuntu:GNOME" has it, "GNOME-Flashback:GNOMEX" merely contains the letters.
    const Case cases[] = {
        {"xcb", false, "XFCE", false, false},
        {"xcb", false, "GNOME", false, false}, // GNOME on X11: the popup's grabs see everything
        {"xcb", true, "sway", false, true},
        {"xcb", true, "GNOME", true, true},
        {"xcb", true, "ubuntu:GNOME", true, true},
        {"xcb", true, "GNOME-Flashback:GNOMEX", false, true},
        {"wayland", true, "GNOME", false, false},
        {"offscreen", true, "GNOME", false, false},
    };
    for (const Case& c : cases) {
        const PanelForm form = panelFormFor(c.platform, c.wayland, c.desktop);
        EXPECT_EQ(form.activatedWindow, c.activatedWindow) << c.platform << " " << c.desktop;
        EXPECT_EQ(form.shieldOutside, c.shield) << c.platform << " " << c.desktop;
    }
}

TEST(PanelToggle, ClickOpensClickClosesAndThePressThatDismissedDoesNotReopen) {
    PanelToggle toggle;
    // An hour past the clock's zero, so that no time used here lies near a default-constructed
    // time point.
    const auto t0 = PanelToggle::Clock::time_point{} + 1h;
    EXPECT_EQ(toggle.activated(false, t0), PanelToggleAction::show);
    EXPECT_EQ(toggle.activated(true, t0 + 1s), PanelToggleAction::hide);

    // The popup closed itself on the press on the icon; the icon then reports the same click.
    toggle.dismissedByPress(t0 + 2s);
    // Being swallowed once does not use up the guard: the next line is refused as well. The
    // guarded span includes its start and excludes its end, so 299 ms is still held back and 300
    // ms opens the panel.
    EXPECT_EQ(toggle.activated(false, t0 + 2s), PanelToggleAction::none);
    EXPECT_EQ(toggle.activated(false, t0 + 2s + 299ms), PanelToggleAction::none);
    EXPECT_EQ(toggle.activated(false, t0 + 2s + 300ms), PanelToggleAction::show);
    // A clock that steps back does not keep the panel shut.
    EXPECT_EQ(toggle.activated(false, t0 + 1s), PanelToggleAction::show);
    // Open panels close whatever the guard says.
    toggle.dismissedByPress(t0 + 3s);
    // Same instant as the dismissal, the strictest case: the guard may hold back a show, not a
    // hide.
    EXPECT_EQ(toggle.activated(true, t0 + 3s), PanelToggleAction::hide);
}

} // namespace
} // namespace vorlix
