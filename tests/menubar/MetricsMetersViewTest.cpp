/*
 * Feeds measurements to a MetricsMetersView and reads back what its child widgets hold and paint:
 * texts, colours, help, bar widths and pixels. A test creates a Meters, calls setMetrics() and
 * finds the children by object name; where widths or pixels count it also calls layOut(), since
 * the bars get their width from the layout. Texts and colours change within setMetrics(), while a
 * bar glides to its new target as the event loop runs, so final fills are read once animating() is
 * false. The first figures, and those that arrive after the view was hidden, go straight to their
 * targets.
 */
#include "VorlixMenuBar/Panel/MetricsMetersView.hpp"

#include "VorlixCore/text/L10n.hpp"
#include "VorlixMenuBar/Panel/MenuHelpIcon.hpp"
#include "menubar/MetersTestSupport.hpp"
#include "support/ScopedTestingLanguage.hpp"

#include <QDeadlineTimer>
#include <QLabel>
#include <QLayout>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

namespace vorlix {
namespace {

using namespace MetersPalette;
using testing::ScopedTestingLanguage;

using testing::metrics;

// The largest channel difference, so that a few units of blending or rounding in a painted pixel
// still count as the same colour. Alpha is ignored.
int distance(QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue())});
}

// QLabel draws plain text in the WindowText role, so the palette tells the colour without
// rendering. ValueTextIsDrawnInTheAccent checks the actual pixels.
QColor textColour(QLabel* label) {
    return label->palette().color(QPalette::WindowText);
}

// A meters view laid out at a fixed width, as the panel holds it.
struct Meters {
    std::unique_ptr<MetricsMetersView> view = std::make_unique<MetricsMetersView>();

    // The search goes through all descendants, so the row widgets in between do not matter. A
    // child that is missing or of another type records a failure with its name before null is
    // returned. The view owns what is found, so the pointer must not outlive it.
    template <typename T = QWidget> T* child(const char* name) const {
        T* found = view->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QLabel* label(const char* name) const { return child<QLabel>(name); }
    MeterBar* bar(const char* name) const { return child<MeterBar>(name); }

    // Shown, since Qt lays out only what is visible.
    void layOut(int width = 300) {
        view->resize(width, view->sizeHint().height());
        view->show();
        // Runs the layout now instead of waiting for a posted event, so the children have their
        // geometry when this returns.
        view->layout()->activate();
    }
};

// Runs the event loop until the bars stop, with a deadline far beyond any settling time.
bool waitUntilSettled(const MetricsMetersView& view) {
    QDeadlineTimer deadline(10000);
    while (view.animating() && !deadline.hasExpired()) {
        // The glide advances on the event loop, so a plain sleep would wait out the whole
        // deadline.
        QTest::qWait(10);
    }
    // Asks the view and not the deadline: a glide still running makes this false, so a stuck one
    // fails the test instead of hanging it.
    return !view.animating();
}

TEST(MetricsMetersView, ShowsLabelsValuesAndAccents) {
    ScopedTestingLanguage english(AppLanguage::en);
    Meters m;
    m.view->setMetrics(metrics(3.0, 8, 38, 72.4, 1228.8));

    EXPECT_EQ(m.label("loadLabel")->text(), "load");
    EXPECT_EQ(m.label("loadValue")->text(), "38%");
    EXPECT_EQ(textColour(m.label("loadValue")), QColor(windBlue));
    EXPECT_EQ(m.label("swapLabel")->text(), "swap");
    EXPECT_EQ(m.label("swapValue")->text(), "72%");
    EXPECT_EQ(textColour(m.label("swapValue")), QColor(windAmber));
    EXPECT_EQ(m.label("swapSubtitle")->text(), "1.2 GB");
    // The view is never shown in this test, so isVisible() would be false for every child.
    // isVisibleTo() asks whether the child would show if the view did.
    EXPECT_TRUE(m.label("swapSubtitle")->isVisibleTo(m.view.get()));
    EXPECT_FALSE(m.view->findChild<QLabel*>("loadSubtitle")->isVisibleTo(m.view.get()));
    for (const char* name : {"loadLabel", "swapLabel", "swapSubtitle"}) {
        EXPECT_EQ(textColour(m.label(name)), QColor(inkMuted)) << name;
        EXPECT_EQ(m.label(name)->font().pixelSize(), 12) << name;
    }
    EXPECT_EQ(m.label("loadLabel")->font().weight(), QFont::DemiBold);
    EXPECT_EQ(m.label("swapSubtitle")->font().weight(), QFont::Medium);
    EXPECT_EQ(m.label("loadValue")->font().pixelSize(), 13);
    EXPECT_EQ(m.label("loadValue")->font().weight(), QFont::Bold);

    auto* loadHelp = m.child<MenuHelpIcon>("loadHelp");
    auto* swapHelp = m.child<MenuHelpIcon>("swapHelp");
    EXPECT_TRUE(loadHelp->isVisibleTo(m.view.get()));
    EXPECT_EQ(loadHelp->helpText().toStdString(), L10n::t("help_load_meter"));
    EXPECT_EQ(swapHelp->helpText().toStdString(), L10n::t("help_swap_meter"));
    EXPECT_EQ(m.bar("loadBar")->accent(), windBlue);
    EXPECT_EQ(m.bar("swapBar")->accent(), windAmber);
}

// No event loop runs between the second setMetrics() and the checks, so label, value, colour and
// the hidden subtitle must all have changed inside that call.
TEST(MetricsMetersView, CriticalOrUnknownSwapChangesTheSwapRowAtOnce) {
    ScopedTestingLanguage japanese(AppLanguage::ja);
    Meters m;
    m.view->setMetrics(metrics(3.0, 8, 38, 40.0, 512.0));
    m.view->setMetrics(metrics(3.0, 8, 38, std::nullopt, std::nullopt, true));
    EXPECT_EQ(m.label("swapLabel")->text().toStdString(), L10n::t("extra_memory_on_disk"));
    EXPECT_EQ(m.label("swapValue")->text(), "n/a");
    EXPECT_EQ(textColour(m.label("swapValue")), QColor(windClay));
    EXPECT_FALSE(m.label("swapSubtitle")->isVisibleTo(m.view.get()));
    EXPECT_EQ(m.child<MenuHelpIcon>("swapHelp")->helpText().toStdString(),
              L10n::t("help_swap_meter"));
    // This is the target held by the model; the bar itself may still be on its way down from 40.
    EXPECT_EQ(m.view->model().swap.fillTarget, 0.0);
}

TEST(MetricsMetersView, BarsNeverLeaveTheTrack) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        LastMetrics metrics;
        int loadWidth;
        int swapWidth;
    };
    // Widths are the clamped fill times 300 / 100, rounded: 2.0 on 8 processors is 25 %, so 75,
    // and a swap share of 33.3 gives 99.9, so 100. With 0 processors a load of 1.0 counts as one
    // full processor and fills the bar.
    const Case cases[] = {
        {metrics(2.0, 8, 25, 50.0), 75, 150},
        {metrics(12.0, 8, 100, 150.0), 300, 300}, // 150 % load shows a full bar
        {metrics(-4.0, 8, 0, -10.0), 0, 0},
        {metrics(nan, 8, 0, nan), 0, 0},
        {metrics(1.0, 0, 100, 33.3), 300, 100},
    };
    for (const Case& c : cases) {
        // A new view for each case, since first figures jump to their targets and the widths can
        // be read without waiting.
        Meters m;
        m.layOut(300);
        m.view->setMetrics(c.metrics);
        ASSERT_EQ(m.bar("loadBar")->width(), 300);
        EXPECT_EQ(m.bar("loadBar")->fillWidth(), c.loadWidth) << c.metrics.load1;
        EXPECT_EQ(m.bar("swapBar")->fillWidth(), c.swapWidth) << c.metrics.load1;
    }

    // A bar on its own must clamp too, without the model in front of it: 250 fills its 200 pixels
    // and no more, and NaN leaves it empty.
    MeterBar bar;
    bar.resize(200, MeterBar::barHeight);
    for (const auto& [fill, width] :
         {std::pair{-50.0, 0}, std::pair{0.0, 0}, std::pair{10.0, 20}, std::pair{100.0, 200},
          std::pair{250.0, 200}, std::pair{nan, 0}}) {
        bar.setFill(fill);
        EXPECT_EQ(bar.fillWidth(), width) << fill;
    }
}

TEST(MetricsMetersView, PaintsTheFillInTheAccentOverTheTrack) {
    for (const auto& [pct, accent] : {std::pair{38, windBlue}, std::pair{93, windRed}}) {
        Meters m;
        m.layOut(300);
        // Load at 40 % of the bar whatever the shown percent, so the fill's end is known.
        m.view->setMetrics(metrics(3.2, 8, pct));
        MeterBar* bar = m.bar("loadBar");
        // 3.2 on 8 processors is 40 %, and 40 % of 300 is 120. The sample points below rely on the
        // fill ending there.
        ASSERT_EQ(bar->fillWidth(), 120);

        // Two image pixels for each pixel of the bar, hence the factor 2 in the sample positions
        // below.
        QImage image(bar->size() * 2, QImage::Format_ARGB32);
        image.setDevicePixelRatio(2);
        // A new QImage holds undefined pixels, so it needs a ground before anything is drawn on
        // it.
        image.fill(Qt::black);
        bar->render(&image);
        // Half the bar's height times the scale of 2 is the height itself: row 6 of 12 for a bar 6
        // high.
        const int middle = MeterBar::barHeight; // the vertical centre, in device pixels
        // Near the end of the fill the gradient reaches the accent at full strength...
        EXPECT_LT(distance(image.pixelColor(2 * 110, middle), QColor(accent)), 8) << pct;
        // ...and starts at 85 % of it over what lies beneath.
        const QColor start = image.pixelColor(2 * 6, middle);
        // A loose match, as the start is a blend. The channel sum below must then be lower than
        // the accent's, which a fill in one flat colour would fail.
        EXPECT_LT(distance(start, QColor(accent)), 60) << pct;
        EXPECT_LT(start.red() + start.green() + start.blue(),
                  QColor(accent).red() + QColor(accent).green() + QColor(accent).blue());
        // The rest is the track.
        for (int x : {130, 200, 290}) {
            // The samples start 10 pixels past the end of the fill, clear of its edge, so the
            // track's colour can be compared exactly.
            EXPECT_EQ(image.pixelColor(2 * x, middle).rgb(), QColor(track).rgb()) << x;
        }
    }
}

// 93 % load is red. Swap at 95 % would be red as well, but the critical flag makes it clay, so the
// two labels must be drawn in different colours.
TEST(MetricsMetersView, ValueTextIsDrawnInTheAccent) {
    Meters m;
    m.layOut(300);
    m.view->setMetrics(metrics(7.4, 8, 93, 95.0, 15000.0, true));
    for (const auto& [name, accent] :
         {std::pair{"loadValue", windRed}, std::pair{"swapValue", windClay}}) {
        QLabel* value = m.label(name);
        QImage image(value->size() * 2, QImage::Format_ARGB32);
        image.setDevicePixelRatio(2);
        image.fill(QColor(0x1C1813));
        // DrawChildren without DrawWindowBackground leaves the dark ground filled in above, so the
        // glyphs are drawn straight onto it.
        value->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        int accentPixels = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                accentPixels += distance(image.pixelColor(x, y), QColor(accent)) < 10 ? 1 : 0;
            }
        }
        // Smoothed glyph edges blend with the ground and are not counted. A lower bound, not an
        // exact number, leaves room for different fonts.
        EXPECT_GT(accentPixels, 40) << name;
    }
}

TEST(MetricsMetersView, FirstFiguresJumpAndLaterOnesGlide) {
    Meters m;
    m.layOut(300);
    // 2.0 on 8 processors is 25 %, which is 75 of the 300 pixels. Nothing was shown before, so
    // there is nothing to glide from.
    m.view->setMetrics(metrics(2.0, 8, 25, 20.0));
    EXPECT_EQ(m.view->loadFill(), 25.0);
    EXPECT_EQ(m.view->swapFill(), 20.0);
    EXPECT_FALSE(m.view->animating());
    EXPECT_EQ(m.bar("loadBar")->fillWidth(), 75);

    m.view->setMetrics(metrics(6.0, 8, 75, 80.0));
    // Texts and colours at once, the bars still where they were.
    EXPECT_EQ(m.label("loadValue")->text(), "75%");
    EXPECT_EQ(textColour(m.label("loadValue")), QColor(windAmber));
    EXPECT_EQ(m.view->loadFill(), 25.0);
    EXPECT_TRUE(m.view->animating());

    // Collected over the whole glide, because a single sample might fall on either end. The
    // comparisons are strict, so a bar that jumped would leave both flags false.
    bool sawLoadBetween = false;
    bool sawSwapBetween = false;
    bool barFollowed = true;
    QDeadlineTimer deadline(10000);
    while (m.view->animating() && !deadline.hasExpired()) {
        QTest::qWait(5);
        sawLoadBetween |= m.view->loadFill() > 25.0 && m.view->loadFill() < 75.0;
        sawSwapBetween |= m.view->swapFill() > 20.0 && m.view->swapFill() < 80.0;
        // At each sample the painted width must match the gliding value, 3 pixels per percent: a
        // fill of 40.2 gives 120.6, so 121. The clamp covers a glide value outside 0 to 100.
        barFollowed &=
            m.bar("loadBar")->fillWidth() ==
            static_cast<int>(std::lround(std::clamp(m.view->loadFill(), 0.0, 100.0) * 3.0));
    }
    EXPECT_TRUE(sawLoadBetween);
    EXPECT_TRUE(sawSwapBetween);
    EXPECT_TRUE(barFollowed);
    // The loop also ends when the deadline runs out; the exact values below hold only for a
    // finished glide.
    ASSERT_FALSE(m.view->animating());
    // Compared exactly: a glide has to end on its target, not merely close to it.
    EXPECT_EQ(m.view->loadFill(), 75.0);
    EXPECT_EQ(m.view->swapFill(), 80.0);
    EXPECT_EQ(m.bar("loadBar")->fillWidth(), 225);
}

TEST(MetricsMetersView, EqualFiguresDoNothingAndAnyChangedFieldCounts) {
    Meters m;
    const LastMetrics first = metrics(2.0, 8, 25, 20.0);
    m.view->setMetrics(first);
    m.view->setMetrics(first);
    // The first call jumped and the second brought equal figures, so neither may have started a
    // glide.
    EXPECT_FALSE(m.view->animating());

    // Only the summary line differs: still a change, which re-runs the (empty) glide.
    LastMetrics relabelled = first;
    relabelled.menubarLine = "load 25% · swap 20%";
    m.view->setMetrics(relabelled);
    EXPECT_EQ(m.view->metrics(), relabelled);
    // The glide runs from 25 to 25 and from 20 to 20, so the fills cannot show that the change was
    // noticed; this flag does. The view has never been shown here, and that does not hold the
    // glide back.
    EXPECT_TRUE(m.view->animating());
    ASSERT_TRUE(waitUntilSettled(*m.view));
    EXPECT_EQ(m.view->loadFill(), 25.0);
    EXPECT_EQ(m.view->swapFill(), 20.0);
}

TEST(MetricsMetersView, AppearingShowsTheCurrentFiguresWithoutAGlide) {
    Meters m;
    m.layOut(300);
    m.view->show();
    m.view->setMetrics(metrics(2.0, 8, 25, 20.0));
    m.view->setMetrics(metrics(6.0, 8, 75, 80.0));
    ASSERT_TRUE(m.view->animating());

    // Hidden in mid-glide and shown again: straight at the targets.
    m.view->hide();
    // No event loop runs between hiding and showing, so the glide has to be cut short within these
    // two calls.
    m.view->show();
    EXPECT_FALSE(m.view->animating());
    EXPECT_EQ(m.view->loadFill(), 75.0);
    EXPECT_EQ(m.view->swapFill(), 80.0);

    // Figures that arrive while the view is off screen are in place when it comes back.
    m.view->hide();
    m.view->setMetrics(metrics(1.0, 8, 13, 10.0));
    EXPECT_FALSE(m.view->animating());
    // 1.0 on 8 processors is 12.5 %. The fill keeps the fraction, although the percent given for
    // the text is 13.
    EXPECT_EQ(m.view->loadFill(), 12.5);
    m.view->show();
    EXPECT_EQ(m.view->loadFill(), 12.5);
    EXPECT_EQ(m.view->swapFill(), 10.0);

    // Once on screen, changes glide again.
    m.view->setMetrics(metrics(4.0, 8, 50, 30.0));
    // The earlier hiding must not leave the view jumping for good.
    EXPECT_TRUE(m.view->animating());
}

TEST(MetricsMetersView, LaysOutTwoRowsWithTheBarsAcrossTheFullWidth) {
    Meters m;
    // The figures come before the layout, so that the swap subtitle is visible and takes up its
    // space.
    m.view->setMetrics(metrics(2.0, 8, 25, 20.0, 512.0));
    m.layOut(300);
    QWidget* loadRow = m.child("loadRow");
    QWidget* swapRow = m.child("swapRow");
    EXPECT_EQ(loadRow->y(), MetricsMetersView::topPadding);
    // QRect::bottom() and right() give the last pixel inside, one less than the edge, hence the -
    // 1 in each gap: a row ending at pixel 39 with the next starting at 50 leaves 10 between. For
    // the same reason the trailing edge of a width of 300 is 299.
    EXPECT_EQ(swapRow->y() - loadRow->geometry().bottom() - 1, MetricsMetersView::rowSpacing);
    for (const char* name : {"loadBar", "swapBar"}) {
        MeterBar* bar = m.bar(name);
        EXPECT_EQ(bar->height(), 6) << name;
        EXPECT_EQ(bar->x(), 0) << name;
        EXPECT_EQ(bar->width(), 300) << name;
    }
    // The value sits at the trailing edge, the subtitle 6 before it, the help icon after the
    // label with at least 8 between.
    QLabel* value = m.label("swapValue");
    QLabel* subtitle = m.label("swapSubtitle");
    EXPECT_EQ(value->geometry().right(), 299);
    EXPECT_EQ(value->x() - subtitle->geometry().right() - 1, 6);
    QWidget* help = m.child("swapHelp");
    EXPECT_GE(help->x() - m.label("swapLabel")->geometry().right() - 1, 8);
    EXPECT_LT(help->geometry().right(), subtitle->x());
}

TEST(MetricsMetersView, TheGpuRowComesAndGoesWithTheFigures) {
    ScopedTestingLanguage english(AppLanguage::en);
    Meters m;
    m.view->setMetrics(metrics(3.0, 8, 38, 10.0, 512.0));
    m.layOut();
    // The height with the GPU row hidden. The row widget exists from the start and is only shown
    // or hidden.
    const int withoutGpu = m.view->sizeHint().height();
    EXPECT_FALSE(m.child("gpuRow")->isVisibleTo(m.view.get()));

    LastMetrics busy = metrics(3.0, 8, 38, 10.0, 512.0);
    // 7577.6 MB is 7.4 GB and 8176 MB rounds to 8.0 GB; 93 is past the bound of 90, so the row is
    // red.
    busy.gpu = GpuFigures{{{"card1", "amdgpu", false, 93.0, 7577.6, 8176.0}}, {}};
    m.view->setMetrics(busy);
    // The texts would be right at once, but the GPU bar's fill is read below and may still be
    // gliding.
    ASSERT_TRUE(waitUntilSettled(*m.view));
    EXPECT_TRUE(m.child("gpuRow")->isVisibleTo(m.view.get()));
    EXPECT_GT(m.view->sizeHint().height(), withoutGpu);
    EXPECT_EQ(m.label("gpuLabel")->text(), "GPU");
    EXPECT_EQ(m.label("gpuValue")->text(), "93%");
    EXPECT_EQ(textColour(m.label("gpuValue")), QColor(windRed));
    EXPECT_EQ(m.label("gpuSubtitle")->text(), "VRAM 7.4 / 8.0 GB");
    EXPECT_EQ(m.child<MenuHelpIcon>("gpuHelp")->helpText().toStdString(),
              L10n::t("help_gpu_meter"));
    EXPECT_NEAR(m.bar("gpuBar")->fill(), 93.0, 0.5);
    EXPECT_EQ(m.bar("gpuBar")->accent(), windRed);

    // The server stopped: the next check carries no figures, and the row goes.
    m.view->setMetrics(metrics(3.0, 8, 38, 10.0, 512.0));
    EXPECT_FALSE(m.child("gpuRow")->isVisibleTo(m.view.get()));
    // The height must return to exactly what it was, so the hidden row may leave no spacing
    // behind.
    EXPECT_EQ(m.view->sizeHint().height(), withoutGpu);
}

} // namespace
} // namespace vorlix
