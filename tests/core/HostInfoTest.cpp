/*
 * Checks the text parsers behind the host facts with literal reports, then asks the real machine
 * for the same facts. The swap parsers return a SwapReading whose size and percentage are either
 * both set or both empty, so a report that is only half readable counts as no swap. The parser
 * tests give the same result on any machine, while the last test depends on its host and checks
 * ranges and relations instead of values.
 */
#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/text/Utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorlix {
namespace {

using namespace HostInfoParsers;

TEST(SysctlSwapUsage, ReadsTheUsualReport) {
    SwapReading swap =
        parseSysctlSwapUsage("total = 2048.00M  used = 1075.25M  free = 972.75M  (encrypted)");
    // Both optionals are dereferenced below, so both must be set first. The percentage is 1075.25
    // / 2048 * 100.
    ASSERT_TRUE(swap.usedMB && swap.pct);
    EXPECT_EQ(*swap.usedMB, 1075.25);
    EXPECT_DOUBLE_EQ(*swap.pct, 52.50244140625);
}

TEST(SysctlSwapUsage, UsesTheFirstMatchAnywhereInTheText) {
    // The second report would give 10 of 10, or 100%, so a result of 25% shows that the first one
    // was used and that the text before it was skipped.
    SwapReading swap = parseSysctlSwapUsage("vm.swapusage: total = 1024.00M used = 256.00M free = "
                                            "768.00M\ntotal = 10.00M used = 10.00M");
    ASSERT_TRUE(swap.pct);
    EXPECT_EQ(*swap.usedMB, 256.0);
    EXPECT_DOUBLE_EQ(*swap.pct, 25.0);
}

TEST(SysctlSwapUsage, UnreadableReportsGiveNoSwap) {
    // A zero total must be refused before the division, and a bad total also discards a used value
    // that could be read. The match is strict about the spaces around the equals sign and about
    // the unit M.
    for (const char* text : {
             "",
             "total = 0.00M  used = 0.00M  free = 0.00M",         // no swap file at all
             "total = 0.00M  used = 12.00M  free = 0.00M",        // the used value alone is no use
             "total = 1.2.3M  used = 1.00M  free = 0.00M",        // digits and points, no number
             "total = 2048.00M  used = 1.0.0M  free = 972.75M",   //
             "total = 2048.00G  used = 1075.25M  free = 972.75M", // not megabytes
             "total = 2048.00M\tused = 1075.25M",                 // the fields run together
             "total=2048.00M used=1075.25M",
             "sysctl: unknown oid 'vm.swapusage'",
         }) {
        EXPECT_EQ(parseSysctlSwapUsage(text), SwapReading{}) << text;
    }
}

TEST(SysctlSwapUsage, ZeroUsedOfARealTotalIsZeroPercent) {
    SwapReading swap = parseSysctlSwapUsage("total = 1024.00M  used = 0.00M  free = 1024.00M");
    // Zero in use is a reading with both values set, which is different from the empty reading for
    // a machine without swap.
    EXPECT_EQ(swap, (SwapReading{0.0, 0.0}));
}

// The report is read on the main thread; a long or hostile text must neither crash nor stall it.
TEST(SysctlSwapUsage, LongInputsAreScannedWithoutCrashing) {
    // Long enough that a scan which recurses per character, or starts over across the whole text
    // at each position, would overflow the stack or take very long.
    constexpr std::size_t length = 200'000;
    struct Case {
        const char* name;
        std::string text;
        SwapReading expected;
    };
    const Case cases[] = {
        {"long run of spaces between the fields",
         "total = 2048.00M" + std::string(length, ' ') + "used = 512.00M",
         SwapReading{512.0, 25.0}},
        {"report after a long prefix",
         std::string(length, 'x') + "total = 1024.00M  used = 256.00M", SwapReading{256.0, 25.0}},
        {"long prefix of near misses",
         [] {
             // Each repeat starts like a report but has no number after "used =". The parser has
             // to give up on it and go on from a later position until it reaches the complete
             // report at the end.
             std::string text;
             while (text.size() < length) {
                 text += "total = 1.5M used = ";
             }
             return text + "total = 100.00M used = 50.00M";
         }(),
         SwapReading{50.0, 50.0}},
        {"long number that is not one", "total = " + std::string(length, '.') + "M used = 1.00M",
         SwapReading{}},
        {"long number never closed", "total = " + std::string(length, '7'), SwapReading{}},
        {"long white space never closed", "total = 1.00M" + std::string(length, '\n'),
         SwapReading{}},
    };
    for (const auto& c : cases) {
        // Guards the table itself: a case that came out short would pass without testing anything
        // about length.
        ASSERT_GE(c.text.size(), length) << c.name;
        EXPECT_EQ(parseSysctlSwapUsage(c.text), c.expected) << c.name;
    }
}

// A huge total is still a number; the share of it in use is tiny but defined.
TEST(SysctlSwapUsage, LongDigitRunIsAHugeTotal) {
    const std::string text = "total = 1" + std::string(200'000, '0') + "M  used = 1.00M";
    SwapReading swap = parseSysctlSwapUsage(text);
    ASSERT_TRUE(swap.usedMB && swap.pct);
    EXPECT_EQ(*swap.usedMB, 1.0);
    // The total has 200001 digits, far beyond the largest double. An exact 0 is what dividing by
    // infinity gives.
    EXPECT_EQ(*swap.pct, 0.0);
}

// SwapCached starts like the two wanted fields, so a search for "Swap" alone would pick up the
// wrong line.
constexpr const char* meminfoHead = "MemTotal:       16303412 kB\n"
                                    "MemFree:         1243516 kB\n"
                                    "SwapCached:        10240 kB\n";

TEST(ProcMeminfoSwap, UsedIsTotalMinusFreeInMegabytes) {
    std::string meminfo = std::string(meminfoHead) + "SwapTotal:       2097148 kB\n"
                                                     "SwapFree:        1048576 kB\n"
                                                     "Zswap:                 0 kB\n";
    SwapReading swap = parseProcMeminfoSwap(meminfo);
    ASSERT_TRUE(swap.usedMB && swap.pct);
    // The values are in kB, so dividing by 1024 gives megabytes: 1048572 / 1024 is 1023.99609375.
    EXPECT_DOUBLE_EQ(*swap.usedMB, (2097148.0 - 1048576.0) / 1024.0);
    EXPECT_DOUBLE_EQ(*swap.pct, (2097148.0 - 1048576.0) / 2097148.0 * 100.0);
}

TEST(ProcMeminfoSwap, FullAndEmptySwap) {
    EXPECT_EQ(parseProcMeminfoSwap("SwapTotal: 1048576 kB\nSwapFree: 0 kB\n"),
              (SwapReading{1024.0, 100.0}));
    // The free line comes first here and the last line has no line break; neither may matter.
    EXPECT_EQ(parseProcMeminfoSwap("SwapFree: 1048576 kB\nSwapTotal: 1048576 kB"),
              (SwapReading{0.0, 0.0}));
}

TEST(ProcMeminfoSwap, NoConfiguredOrUnreadableSwapGivesNoSwap) {
    // The negative pair needs its own check: -2048 minus -4096 is 2048, which would look like a
    // sensible amount in use. More free than total would give a negative amount, and a unit other
    // than kB is refused instead of converted.
    for (const char* text : {
             "",
             "SwapTotal:             0 kB\nSwapFree:              0 kB\n", // no swap configured
             "SwapTotal:       2097148 kB\n",                              // free missing
             "SwapFree:        2097148 kB\n",                              // total missing
             "SwapTotal:       lots kB\nSwapFree:        0 kB\n",
             "SwapTotal:       -2048 kB\nSwapFree:        -4096 kB\n",
             "SwapTotal:       2048 MB\nSwapFree:        1024 MB\n",
             "SwapTotal:       1024 kB\nSwapFree:        2048 kB\n", // more free than total
             "MemTotal:       16303412 kB\nMemFree:         1243516 kB\n",
         }) {
        EXPECT_EQ(parseProcMeminfoSwap(text), SwapReading{}) << text;
    }
}

TEST(ProcMeminfoSwap, FirstOccurrenceOfAFieldCounts) {
    // The first free value leaves 1024 kB of 2048, so 1 MB and 50%. Taking the last one would give
    // 2 MB and 100%.
    EXPECT_EQ(parseProcMeminfoSwap("SwapTotal: 2048 kB\nSwapFree: 1024 kB\nSwapFree: 0 kB\n"),
              (SwapReading{1.0, 50.0}));
}

TEST(CpuinfoModelName, TakesTheFirstModelNameTrimmed) {
    // The "model" line comes before "model name" and must not match it. The wanted value also ends
    // in two spaces, which the result must not have.
    const char* cpuinfo = "processor\t: 0\n"
                          "vendor_id\t: GenuineIntel\n"
                          "model\t\t: 142\n"
                          "model name\t: Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz  \n"
                          "flags\t\t: fpu vme de\n"
                          "\n"
                          "processor\t: 1\n"
                          "model name\t: Something Else\n";
    EXPECT_EQ(parseCpuinfoModelName(cpuinfo), "Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz");
}

TEST(CpuinfoModelName, NoModelNameGivesEmpty) {
    // ARM kernels often list only parts and features.
    EXPECT_EQ(parseCpuinfoModelName("processor\t: 0\nBogoMIPS\t: 48.00\nCPU part\t: 0xd08\n"), "");
    EXPECT_EQ(parseCpuinfoModelName(""), "");
    // A model name line without a value gives the same empty result as a missing line.
    EXPECT_EQ(parseCpuinfoModelName("model\t\t: 142\nmodel name\t:\n"), "");
}

// The real machine: the facts every Linux host has, in the shapes the callers rely on.
TEST(SystemHostInfo, ReportsThisMachine) {
    const HostInfo& host = HostInfo::system();
    std::optional<double> load = host.loadAverage1();
    ASSERT_TRUE(load.has_value());
    EXPECT_GE(*load, 0.0);
    EXPECT_GE(host.activeProcessorCount(), 1);

    SwapReading swap = host.swap();
    // The same both-or-neither rule as for the parsers, checked on live data. A host without swap
    // passes, because the range checks run only when there is a percentage.
    EXPECT_EQ(swap.usedMB.has_value(), swap.pct.has_value());
    if (swap.pct) {
        EXPECT_GE(*swap.pct, 0.0);
        EXPECT_LE(*swap.pct, 100.0);
    }
    // An empty text passes both checks, so a host that does not report its brand or model is
    // accepted.
    for (const std::string& text : {host.processorBrand(), host.hardwareModel()}) {
        EXPECT_EQ(trimWhitespace(text), text);
        EXPECT_TRUE(isValidUtf8(text));
    }
    // Compares addresses: repeated calls must return the same object, not an equal copy.
    EXPECT_EQ(&HostInfo::system(), &host);
}

} // namespace
} // namespace vorlix
