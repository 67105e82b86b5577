#include "VorlixMenuBar/Icon/MenuBarLabel.hpp"

#include "VorlixCore/text/L10n.hpp"
#include "VorlixMenuBar/Icon/MenuBarIcon.hpp"
#include "VorlixMenuBar/Tray/MenuBarLabelImage.hpp"
#include "menubar/WatcherTestSupport.hpp"
#include "support/ScopedTestingLanguage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

struct StripCase {
    const char* line;
    const char* strip;
};

TEST(CompactStripMetrics, ShortensTheMetricsLine) {
    const std::vector<StripCase> cases = {
        // The three worked examples.
        {"load 37% · swap 1.2 GB (52%)", "37% · 1.2G"},
        {"load 100% · swap n/a", "100% · n/a"},
        {"load 8% · swap 512 MB (3%)", "8% · 512M"},
        // No middle dot: only the load part, with "load " removed.
        {"load 37%", "37%"},
        // A swap part with a percentage only.
        {"load 37% · swap 52%", "37% · 52%"},
        // Blanks around the pieces and after the cut at "(" go; tabs count as blanks.
        {"  load 5%\t·\t swap 2.0 GB   (9%) ", "5% · 2.0G"},
        // Split at most once: a second dot stays in the swap part.
        {"load 1% · swap 3 GB · extra", "1% · 3G · extra"},
        // Every occurrence is replaced, not only the first.
        {"load load 4% · swap 1 GB swap 2 MB", "4% · 1G 2M"},
        // An empty piece before the dot is dropped: what follows is taken as the load part.
        {"· swap 9%", "swap 9%"},
        // Nothing but a dot gives no pieces: the line comes back unchanged.
        {"·", "·"},
        {"", ""},
        // A piece of blanks is not empty before trimming, so it stays as an empty swap part.
        {"load 3% ·   ", "3% · "},
    };
    for (const StripCase& c : cases) {
        EXPECT_EQ(compactStripMetrics(c.line), c.strip) << "line: \"" << c.line << "\"";
    }
}

class LabelWordsTest : public ::testing::Test {
protected:
    testing::ScopedTestingLanguage english_{AppLanguage::en};
    TimePoint now_ = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h + 41min + 37s;

    static std::string isoAt(TimePoint time) { return testing::isoText(time); }

    // Protection on, agent installed, checked 30 seconds ago, with a metrics line.
    PellStatus freshStatus() const {
        PellStatus status;
        status.icon = PellIcon::protect;
        status.agentInstalled = true;
        status.lastCheckISO = isoAt(now_ - 30s);
        status.metricsLine = "load 37% · swap 1.2 GB (52%)";
        return status;
    }
};

TEST_F(LabelWordsTest, StatusWordFollowsAgentThenManagement) {
    struct Case {
        bool agentInstalled;
        bool managementDisabled;
        bool workSavedOn;
        const char* word;
    };
    const std::vector<Case> cases = {
        {true, false, false, "On"},
        {true, false, true, "On"},
        {true, true, false, "Protection Off"},
        {true, true, true, "Protection Off"},
        {false, false, false, "Checks not set up"},
        {false, true, true, "Checks not set up"},
    };
    for (const Case& c : cases) {
        PellStatus status = freshStatus();
        status.agentInstalled = c.agentInstalled;
        status.managementDisabled = c.managementDisabled;
        EXPECT_EQ(labelWords(status, c.workSavedOn, false, now_).statusWord, c.word)
            << "agent " << c.agentInstalled << ", disabled " << c.managementDisabled;
    }
}

TEST_F(LabelWordsTest, FreshCheckWithMetricsShowsWordAndStripOnly) {
    const MenuBarLabelWords words = labelWords(freshStatus(), false, false, now_);
    EXPECT_EQ(words, (MenuBarLabelWords{"On", "37% · 1.2G", std::nullopt}));
    EXPECT_EQ(labelText(words), "On 37% · 1.2G");
}

TEST_F(LabelWordsTest, MissingOrEmptyMetricsLineLeavesTheStripOut) {
    for (const std::optional<std::string>& line :
         {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        PellStatus status = freshStatus();
        status.metricsLine = line;
        EXPECT_EQ(labelWords(status, false, false, now_).strip, std::nullopt);
    }
}

TEST_F(LabelWordsTest, RecencyLineFollowsFlightAgeAndStaleness) {
    struct Case {
        const char* name;
        std::optional<std::chrono::duration<double>> age; // none: no last check
        PellIcon icon;
        bool inFlight;
        std::optional<std::string> recency;
    };
    const std::vector<Case> cases = {
        {"fresh", 30s, PellIcon::protect, false, std::nullopt},
        {"exactly 90 s", 90s, PellIcon::protect, false, std::nullopt},
        {"91 s", 91s, PellIcon::protect, false, "Checking in a moment."},
        {"hours old", 3h, PellIcon::protect, false, "Checking in a moment."},
        {"in flight, hours old", 3h, PellIcon::stale, true, "Checking now"},
        {"in flight, fresh", 10s, PellIcon::cool, true, "Checking now"},
        {"stale icon, fresh age", 10s, PellIcon::stale, false, "Checking in a moment."},
        {"no last check", std::nullopt, PellIcon::cool, false, "Checking in a moment."},
    };
    for (const Case& c : cases) {
        PellStatus status = freshStatus();
        status.icon = c.icon;
        status.lastCheckISO =
            c.age ? std::optional<std::string>(
                        isoAt(now_ - std::chrono::duration_cast<std::chrono::seconds>(*c.age)))
                  : std::nullopt;
        EXPECT_EQ(labelWords(status, false, c.inFlight, now_).recency, c.recency) << c.name;
    }
}

TEST_F(LabelWordsTest, LabelTextJoinsThePresentWordsInOrder) {
    EXPECT_EQ(labelText({"On", std::nullopt, std::nullopt}), "On");
    EXPECT_EQ(labelText({"On", std::nullopt, "Checking now"}), "On Checking now");
    EXPECT_EQ(labelText({"Protection Off", "8% · 512M", "Checking now"}),
              "Protection Off 8% · 512M Checking now");
}

TEST_F(LabelWordsTest, WordsFollowTheLanguage) {
    testing::ScopedTestingLanguage japanese{AppLanguage::ja};
    PellStatus status = freshStatus();
    status.agentInstalled = false;
    EXPECT_EQ(labelWords(status, false, true, now_),
              (MenuBarLabelWords{*L10n::textIn(AppLanguage::ja, "checks_not_set_up"), "37% · 1.2G",
                                 *L10n::textIn(AppLanguage::ja, "checking_now")}));
}

TEST(MenuBarLabelImage, IconThenWordsAtScaleTwo) {
    const QImage icon = MenuBarIcon::image(PellBarTint::protect);
    const QImage bare = renderLabelImage(icon, {"On", std::nullopt, std::nullopt}, Qt::black);
    const QImage full = renderLabelImage(icon, {"On", "37% · 1.2G", "Checking now"}, Qt::black);

    EXPECT_EQ(full.devicePixelRatio(), 2.0);
    EXPECT_EQ(full.height(), 44) << "the 22-point icon is the tallest item";
    EXPECT_GT(full.width(), bare.width()) << "strip and recency line add width";

    // The icon comes first, unchanged: its amber centre is at the left.
    EXPECT_EQ(full.pixel(5, 22), icon.pixel(5, 22));
    EXPECT_EQ(QColor(full.pixel(5, 22)), QColor(0xE1, 0x9A, 0x3C));

    // Text is drawn after the 5-point gap only: nothing between the icon and the word.
    const auto columnHasInk = [&](const QImage& image, int x) {
        for (int y = 0; y < image.height(); ++y) {
            if (qAlpha(image.pixel(x, y)) > 0) {
                return true;
            }
        }
        return false;
    };
    EXPECT_FALSE(columnHasInk(full, 22 * 2 + 4));
    bool inkAfterGap = false;
    for (int x = (22 + 5) * 2; x < bare.width(); ++x) {
        inkAfterGap = inkAfterGap || columnHasInk(bare, x);
    }
    EXPECT_TRUE(inkAfterGap) << "the status word is drawn";
}

} // namespace
} // namespace vorlix
