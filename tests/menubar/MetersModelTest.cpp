/*
 * Checks how one LastMetrics measurement becomes the rows of a MetersModel: label, value text,
 * subtitle, help, accent colour and bar fill. The measurements come from the metrics() helper,
 * where swap figures left out mean unknown swap, and go through a single MetersModelLogic
 * function, through build(), or through both, so that a helper and the built row cannot drift
 * apart. Labels and help depend on the current language, so the tests that compare them hold a
 * ScopedTestingLanguage while they build and compare.
 */
#include "VorlixMenuBar/Panel/MetersModel.hpp"

#include "VorlixCore/text/L10n.hpp"
#include "menubar/MetersTestSupport.hpp"
#include "support/ScopedTestingLanguage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vorlix {
namespace {

using namespace MetersPalette;
using testing::ScopedTestingLanguage;

// NaN fails every ordered comparison, so a plain chain of thresholds or a clamp would let it
// through. The cases below expect it to be read as an unknown figure instead: "n/a", teal, an
// empty bar.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using testing::metrics;

// Blue below 45, teal from 45, amber from 70, red from 90, with a case on both sides of each
// bound. build() gets a load of 0 with each percent, so the accent has to come from cpuLoadPct and
// not from the bar's fill.
TEST(MetersModelAccent, LoadThresholdsOnTheRoundedPercent) {
    const std::vector<std::pair<std::int64_t, std::uint32_t>> cases = {
        {-5, windBlue},  {0, windBlue},   {44, windBlue}, {45, windTeal}, {69, windTeal},
        {70, windAmber}, {89, windAmber}, {90, windRed},  {100, windRed},
    };
    for (const auto& [pct, accent] : cases) {
        EXPECT_EQ(MetersModelLogic::loadAccent(pct), accent) << pct;
        // The value's colour in the built model is the same rule.
        EXPECT_EQ(MetersModelLogic::build(metrics(0, 1, pct)).load.accent, accent) << pct;
    }
}

// The bounds match those for load but apply before rounding, so text and colour can seem to
// disagree: 69.9 reads "70%" yet stays teal, and 89.6 reads "90%" yet stays amber. The critical
// flag overrides the share, known or not, with clay.
TEST(MetersModelAccent, SwapThresholdsOnTheUnroundedShare) {
    struct Case {
        std::optional<double> pct;
        bool critical;
        std::uint32_t accent;
        std::string value;
    };
    // 2.5 must read "3%": halves round away from zero, where printf-style formatting would round
    // to the even neighbour and give "2%".
    const std::vector<Case> cases = {
        {44.9, false, windBlue, "45%"},         {45.0, false, windTeal, "45%"},
        {69.9, false, windTeal, "70%"},         {70.0, false, windAmber, "70%"},
        {89.6, false, windAmber, "90%"},        {90.0, false, windRed, "90%"},
        {std::nullopt, false, windTeal, "n/a"}, {12.0, true, windClay, "12%"},
        {std::nullopt, true, windClay, "n/a"},  {nan, false, windTeal, "n/a"},
        {2.5, false, windBlue, "3%"},
    };
    for (const Case& c : cases) {
        const LastMetrics m = metrics(0, 1, 0, c.pct, std::nullopt, c.critical);
        const std::string name =
            (c.pct ? std::to_string(*c.pct) : "none") + (c.critical ? " critical" : "");
        EXPECT_EQ(MetersModelLogic::swapAccent(m), c.accent) << name;
        EXPECT_EQ(MetersModelLogic::swapValueText(m), c.value) << name;
        const MetersModel model = MetersModelLogic::build(m);
        EXPECT_EQ(model.swap.accent, c.accent) << name;
        EXPECT_EQ(model.swap.valueText, c.value) << name;
    }
}

// The load fill is load1 / cpuCount * 100, clamped to 0..100: 2.0 on 8 processors gives 25, and
// 12.0 on 8 gives 150, cut to 100. The swap fill is the share itself under the same clamp, or 0
// when unknown.
TEST(MetersModelFill, TargetsAreClampedPercentages) {
    struct Case {
        double load1;
        std::int64_t cpuCount;
        std::optional<double> swapPct;
        double loadFill;
        double swapFill;
    };
    // Infinity and NaN part ways here: an infinite load clamps to a full bar, while NaN has no
    // order to clamp by and must give an empty one.
    const std::vector<Case> cases = {
        {2.0, 8, 52.0, 25.0, 52.0},
        {12.0, 8, 150.0, 100.0, 100.0},
        {-1.0, 4, -3.0, 0.0, 0.0},
        {0.5, 0, std::nullopt, 50.0, 0.0}, // no processors counts as one
        {0.5, -2, nan, 50.0, 0.0},
        {nan, 8, 10.0, 0.0, 10.0},
        {std::numeric_limits<double>::infinity(), 8, 100.0, 100.0, 100.0},
        {1.0, 3, 33.3, 100.0 / 3.0, 33.3}, // unrounded, not cpuLoadPct
    };
    for (const Case& c : cases) {
        // The percent passed in is 0 throughout, so a fill taken from cpuLoadPct would already
        // fail the first case.
        const LastMetrics m = metrics(c.load1, c.cpuCount, 0, c.swapPct);
        EXPECT_DOUBLE_EQ(MetersModelLogic::loadFillTarget(m), c.loadFill) << c.load1;
        EXPECT_DOUBLE_EQ(MetersModelLogic::swapFillTarget(m), c.swapFill) << c.load1;
        const MetersModel model = MetersModelLogic::build(m);
        EXPECT_DOUBLE_EQ(model.load.fillTarget, c.loadFill);
        EXPECT_DOUBLE_EQ(model.swap.fillTarget, c.swapFill);
    }
}

// A load of 12.0 on 8 processors is 150 %, but the text shows the given percent of 100 and the
// fill stops at 100. The swap subtitle converts with 1024: 1228.8 MB is 1.2 GB.
TEST(MetersModelBuild, HeavyLoadReadsFromThePercentAndFillsTheBar) {
    ScopedTestingLanguage english(AppLanguage::en);
    const MetersModel model = MetersModelLogic::build(metrics(12.0, 8, 100, 52.4, 1228.8));
    EXPECT_EQ(model.load.label, "load");
    EXPECT_EQ(model.load.valueText, "100%");
    EXPECT_EQ(model.load.subtitle, std::nullopt);
    EXPECT_DOUBLE_EQ(model.load.fillTarget, 100.0);
    EXPECT_EQ(model.load.accent, windRed);
    EXPECT_EQ(model.load.help, L10n::t("help_load_meter"));

    EXPECT_EQ(model.swap.label, "swap");
    EXPECT_EQ(model.swap.valueText, "52%");
    EXPECT_EQ(model.swap.subtitle, "1.2 GB");
    EXPECT_EQ(model.swap.help, L10n::t("help_swap_meter"));
}

// The swap row stays when its figures are missing. Teal sets it apart from a real share of 0,
// which has the same empty bar but would be blue.
TEST(MetersModelBuild, UnknownSwapHasNoSubtitleAndAnEmptyBar) {
    ScopedTestingLanguage english(AppLanguage::en);
    const MetersModel model = MetersModelLogic::build(metrics(1.0, 4, 25));
    EXPECT_EQ(model.swap.label, "swap");
    EXPECT_EQ(model.swap.valueText, "n/a");
    EXPECT_EQ(model.swap.subtitle, std::nullopt);
    EXPECT_EQ(model.swap.accent, windTeal);
    EXPECT_DOUBLE_EQ(model.swap.fillTarget, 0.0);
}

// Missing, negative and NaN amounts give no subtitle at all. Below a gigabyte the text is in MB;
// above it, 1228.8 MB keeps one decimal and 15360 MB becomes a bare "15 GB".
TEST(MetersModelBuild, SubtitleFollowsTheUsedSwapText) {
    const std::vector<std::pair<std::optional<double>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt}, {-1.0, std::nullopt}, {nan, std::nullopt}, {512.0, "512 MB"},
        {1228.8, "1.2 GB"},           {15360.0, "15 GB"},
    };
    for (const auto& [used, subtitle] : cases) {
        const LastMetrics m = metrics(0, 1, 0, 40.0, used);
        EXPECT_EQ(MetersModelLogic::swapSubtitle(m), subtitle);
        EXPECT_EQ(MetersModelLogic::build(m).swap.subtitle, subtitle);
    }
}

TEST(MetersModelBuild, CriticalSwapRenamesTheRowAndKeepsItsHelp) {
    for (AppLanguage language : {AppLanguage::en, AppLanguage::ja}) {
        ScopedTestingLanguage scoped(language);
        const MetersModel model =
            MetersModelLogic::build(metrics(1.0, 4, 25, std::nullopt, std::nullopt, true));
        EXPECT_EQ(model.swap.label, L10n::t("extra_memory_on_disk"));
        EXPECT_EQ(model.swap.accent, windClay);
        EXPECT_EQ(model.swap.help, L10n::t("help_swap_meter"));
    }
    // Share and amount are known this time, so the new label must come from the critical flag and
    // not from missing figures.
    ScopedTestingLanguage english(AppLanguage::en);
    EXPECT_EQ(MetersModelLogic::build(metrics(1.0, 4, 25, 95.0, 100.0, true)).swap.label,
              "extra memory on disk");
}

// meterHelp() looks help up by the label on the row. It takes the English words and those of the
// current language, matched whole and with their case, and answers in the current language.
TEST(MetersModelHelp, MatchesEnglishAndTheCurrentTranslation) {
    ScopedTestingLanguage japanese(AppLanguage::ja);
    const std::string loadHelp = L10n::t("help_load_meter");
    const std::string swapHelp = L10n::t("help_swap_meter");
    // If the Japanese text were the same as the English, the cases below could not tell which
    // language the help came in.
    ASSERT_NE(loadHelp, *L10n::textIn(AppLanguage::en, "help_load_meter"));

    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"load", loadHelp},
        {L10n::t("load"), loadHelp},
        {"swap", swapHelp},
        {"extra memory on disk", swapHelp},
        {L10n::t("swap"), swapHelp},
        {L10n::t("extra_memory_on_disk"), swapHelp},
        // Another language's word, a different case, an empty label: no help.
        {*L10n::textIn(AppLanguage::ko, "load"), std::nullopt},
        {"Load", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [label, help] : cases) {
        EXPECT_EQ(MetersModelLogic::meterHelp(label), help) << label;
    }
}

// The same English label must give different help once the language changes, so no answer may be
// kept from an earlier call.
TEST(MetersModelHelp, FollowsALanguageChange) {
    std::optional<std::string> english;
    {
        ScopedTestingLanguage scoped(AppLanguage::en);
        english = MetersModelLogic::meterHelp("load");
        EXPECT_EQ(MetersModelLogic::meterHelp(*L10n::textIn(AppLanguage::ja, "load")),
                  std::nullopt);
    }
    ScopedTestingLanguage scoped(AppLanguage::zhHans);
    const std::optional<std::string> chinese = MetersModelLogic::meterHelp("load");
    // Both are dereferenced below, so a missing help text has to stop the test here.
    ASSERT_TRUE(english && chinese);
    EXPECT_NE(*english, *chinese);
    EXPECT_EQ(*chinese, *L10n::textIn(AppLanguage::zhHans, "help_load_meter"));
}

// Ordinary load and swap figures plus a single GPU device.
LastMetrics withGpu(GpuDevice device) {
    LastMetrics m = metrics(2.0, 8, 25, 10.0, 400.0);
    m.gpu = GpuFigures{{std::move(device)}, {}};
    return m;
}

TEST(MetersModelGpu, ARowOnlyWhereTheCheckerReadAGpu) {
    ScopedTestingLanguage english(AppLanguage::en);
    EXPECT_EQ(MetersModelLogic::build(metrics(2.0, 8, 25)).gpu, std::nullopt);
    // Figures that are present but list no device count as no GPU: no row, rather than a row
    // reading "n/a".
    LastMetrics emptyFigures = metrics(2.0, 8, 25);
    emptyFigures.gpu = GpuFigures{};
    EXPECT_EQ(MetersModelLogic::build(emptyFigures).gpu, std::nullopt);

    struct Case {
        GpuDevice device;
        const char* value;
        std::optional<std::string> subtitle;
        std::uint32_t accent;
        double fill;
    };
    // Memory is converted with 1024: 5222.5 of 8176 MB reads "5.1 / 8.0 GB", and 23000 of 24576 MB
    // reads "22 / 24 GB". Without a total the used amount stands alone with its own unit. As with
    // swap, the accent follows the unrounded share, so 89.6 reads "90%" in amber.
    const Case cases[] = {
        {{"card1", "amdgpu", false, 42.0, 5222.5, 8176.0},
         "42%",
         "VRAM 5.1 / 8.0 GB",
         windBlue,
         42.0},
        {{"nvidia0", "nvidia", false, 89.6, 23000.0, 24576.0},
         "90%",
         "VRAM 22 / 24 GB",
         windAmber,
         89.6},
        {{"nvidia0", "nvidia", false, 95.0, 512.0, std::nullopt},
         "95%",
         "VRAM 512 MB",
         windRed,
         95.0},
        // Unknown figures: no number made up, an empty bar in the neutral colour.
        {{"nvidia", "nvidia", false, std::nullopt, std::nullopt, std::nullopt},
         "n/a",
         std::nullopt,
         windTeal,
         0.0},
        {{"card1", "amdgpu", true, std::nullopt, std::nullopt, std::nullopt},
         "asleep",
         std::nullopt,
         windBlue,
         0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::optional<MeterRowModel> row = MetersModelLogic::build(withGpu(c.device)).gpu;
        ASSERT_TRUE(row);
        EXPECT_EQ(row->label, "GPU");
        EXPECT_EQ(row->help, L10n::t("help_gpu_meter"));
        EXPECT_EQ(row->valueText, c.value);
        EXPECT_EQ(row->subtitle, c.subtitle);
        EXPECT_EQ(row->accent, c.accent);
        EXPECT_DOUBLE_EQ(row->fillTarget, c.fill);
    }
}

// A sleeping device is used because its value is a word, not a number. The expected texts are
// fetched for the loop's language by name, so a row built in another language would fail.
TEST(MetersModelGpu, WordsInEveryLanguage) {
    for (AppLanguage language : allAppLanguages) {
        ScopedTestingLanguage guard(language);
        const std::optional<MeterRowModel> row =
            MetersModelLogic::build(withGpu({"card1", "amdgpu", true, {}, {}, {}})).gpu;
        ASSERT_TRUE(row);
        EXPECT_EQ(row->valueText, *L10n::textIn(language, "gpu_asleep")) << toString(language);
        EXPECT_EQ(row->help, *L10n::textIn(language, "help_gpu_meter")) << toString(language);
    }
}

} // namespace
} // namespace vorlix
