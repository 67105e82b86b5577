/*
 * Table-driven checks of the helpers that turn a processor brand and a hardware model into one
 * short machine label, and of a helper that runs a shell line and returns its output. The two
 * string helpers are tested alone first; machineChipLabel then gets both strings through a
 * HostInfo double. The shell tests start real commands, so they need a shell with printf, echo and
 * tr.
 */
#include "VorlixCore/text/ChipLabel.hpp"
#include "VorlixCore/system/HostInfo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorlix {
namespace {

using namespace ChipLabel;

// Only the Apple name is dropped; Intel and AMD stay. "(R)", "(TM)" and the word CPU go, and the
// gap closes to one space, so "Xeon(R) CPU E5-2680" becomes "Xeon E5-2680".
TEST(ChipLabel, NormalizeChipDropsVendorAndMarks) {
    struct Case {
        const char* brand;
        const char* chip;
    };
    // Each row names Case because the loop deduces its element type from the list; bare braces
    // would not compile.
    for (auto [brand, chip] : {
             Case{"Apple M2 Pro", "M2 Pro"},
             Case{"Apple M1", "M1"},
             Case{"Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz", "Intel Core i7-8550U @ 1.80GHz"},
             Case{"AMD Ryzen 7 5800X 8-Core Processor", "AMD Ryzen 7 5800X 8-Core"},
             Case{"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", "Intel Xeon E5-2680 v4 @ 2.40GHz"},
             Case{"  Apple M3 Max\n", "M3 Max"},
             Case{"apple m2", "apple m2"}, // the words are matched case-sensitively
             Case{"", ""},
             Case{"Apple ", ""},
         }) {
        EXPECT_EQ(normalizeChip(brand), chip) << brand;
    }
}

// "Macmini9,1" is cut at the 9 and "Macmini" is looked up without regard to case, so "MACMINI9,1"
// gives the same family.
TEST(ChipLabel, ModelFamilyMapsThePrefixBeforeTheFirstDigitOrComma) {
    struct Case {
        const char* model;
        const char* family;
    };
    for (auto [model, family] : {
             Case{"Mac14,12", "Mac"},
             Case{"Macmini9,1", "Mac mini"},
             Case{"MacBookPro18,3", "MacBook Pro"},
             Case{"MacBookAir10,1", "MacBook Air"},
             Case{"MacBook10,1", "MacBook"},
             Case{"iMac21,1", "iMac"},
             Case{"iMacPro1,1", "iMac Pro"},
             Case{"MacPro7,1", "Mac Pro"},
             Case{"MacStudio,1", "Mac Studio"}, // a comma ends the prefix too
             Case{"MACMINI9,1", "Mac mini"},
             Case{" Macmini9,1\n", "Mac mini"},
             Case{"Mac", "Mac"},
         }) {
        EXPECT_EQ(modelFamily(model), family) << model;
    }
}

// An unknown prefix returns the whole model, digits included, with only the outer whitespace
// trimmed.
TEST(ChipLabel, ModelFamilyKeepsUnknownModelsWhole) {
    struct Case {
        const char* model;
        const char* family;
    };
    for (auto [model, family] : {
             Case{"VirtualMac", "VirtualMac"},
             Case{"VirtualMac2,1", "VirtualMac2,1"},
             Case{"MacBookPr18,3", "MacBookPr18,3"}, // no partial matching
             Case{"Macintosh", "Macintosh"},
             Case{"  XPS 13 9310 \n", "XPS 13 9310"},
             Case{"Standard PC (Q35 + ICH9, 2009)", "Standard PC (Q35 + ICH9, 2009)"},
             Case{"", ""},
             Case{" \n\t", ""},
         }) {
        EXPECT_EQ(modelFamily(model), family) << model;
    }
}

class FakeMachine final : public HostInfo {
public:
    FakeMachine(std::string brand, std::string model)
        : brand_(std::move(brand)), model_(std::move(model)) {}

    std::optional<double> loadAverage1() const override { return std::nullopt; }
    std::int64_t activeProcessorCount() const override { return 1; }
    SwapReading swap() const override { return {}; }
    std::string processorBrand() const override { return brand_; }
    std::string hardwareModel() const override { return model_; }

private:
    std::string brand_;
    std::string model_;
};

// The joining space appears only when both halves have text: "Apple " and "  " each reduce to
// nothing, giving "" and not " ".
TEST(ChipLabel, MachineLabelJoinsChipAndFamily) {
    struct Case {
        const char* brand;
        const char* model;
        const char* label;
    };
    for (auto [brand, model, label] : {
             Case{"Apple M2 Pro", "Mac14,12", "M2 Pro Mac"},
             Case{"Apple M1", "Macmini9,1", "M1 Mac mini"},
             Case{"Apple M1 Pro\n", "MacBookPro18,3\n", "M1 Pro MacBook Pro"},
             Case{"", "MacBookAir10,1", "MacBook Air"},
             Case{"Apple M1", "", "M1"},
             Case{"", "", ""},
             Case{"Apple ", "  ", ""},
         }) {
        EXPECT_EQ(machineChipLabel(FakeMachine(brand, model)), label) << brand << " / " << model;
    }
}

TEST(ChipLabel, ShellReturnsTrimmedStandardOutput) {
    // Trimming touches the ends only, so the double space inside survives.
    EXPECT_EQ(shell("printf '  \\n hello  world \\t\\n\\n'"), "hello  world");
    EXPECT_EQ(shell("echo one; echo two"), "one\ntwo");
    // The line is run by the shell, pipes and all.
    EXPECT_EQ(shell("printf 'a b c' | tr ' ' '-'"), "a-b-c");
}

TEST(ChipLabel, ShellIgnoresExitStatusAndStandardError) {
    EXPECT_EQ(shell("echo out; echo err >&2; exit 7"), "out");
    EXPECT_EQ(shell("echo err >&2"), "");
}

TEST(ChipLabel, ShellFailuresGiveEmpty) {
    // Octal 377 is byte 0xFF, which UTF-8 never uses. One bad byte discards the whole output, the
    // valid "abc" and "def" too.
    EXPECT_EQ(shell("printf 'abc\\377def'"), "");      // not UTF-8
    // These bytes have the shape of a two-byte character but encode U+0000, so checking lead and
    // continuation bytes alone would accept them.
    EXPECT_EQ(shell("printf '\\300\\200'"), "");       // overlong encoding
    EXPECT_EQ(shell("vorlix-no-such-command-h4"), ""); // the shell's complaint goes to stderr
    EXPECT_EQ(shell(""), "");
}

TEST(ChipLabel, ShellKeepsValidUtf8) {
    EXPECT_EQ(shell("printf '\\303\\244 \\302\\267 \\346\\227\\245'"), "ä · 日");
}

} // namespace
} // namespace vorlix
