/*
 * Checks which quarantined entries are shown to the user and under what name. The entry's kind
 * selects the set of AI patterns, and the command, or the id when the command is empty, is the
 * text they are matched against. The visible list then adds the acknowledgement flag and a 24-hour
 * window before a given time, and the row label shortens the same text for display. The tests
 * build up in that order, from the bare pattern checks to whole entries and lists. The current
 * time is passed in as a fixed value, so results do not depend on the real clock.
 */
#include "VorlixCore/status/QuarantineDisplay.hpp"
#include "VorlixCore/system/AgentLabel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vorlix {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Noon UTC on 1 March 2025. The stamps in the entries below are chosen relative to this moment, so
// changing it shifts which of them fall inside the 24-hour window.
const RelativeTime::TimePoint now{(sys_days{2025y / March / 1} + 12h).time_since_epoch()};

// The default stamp is two hours before now and so inside the window. The default id matches no AI
// pattern, so a case that relies on the id has to set one itself.
QuarantinedEntry process(std::string cmd, std::string at = "2025-03-01T10:00:00Z",
                         std::string id = "q-1") {
    QuarantinedEntry entry;
    entry.id = std::move(id);
    entry.kind = "process";
    entry.cmd = std::move(cmd);
    entry.quarantinedAt = std::move(at);
    return entry;
}

// The label is stored in cmd, the same field that holds a process's command line; only the kind
// tells the two apart.
QuarantinedEntry launchJob(std::string label, std::string at = "2025-03-01T10:00:00Z") {
    QuarantinedEntry entry = process(std::move(label), std::move(at));
    entry.kind = "launchd";
    return entry;
}

// Converts ASCII letters alone and leaves other bytes as they are, so the result does not depend
// on the locale.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// The patterns are looked for in the whole command line, not just in the program name: "python3 -m
// mlx_lm.server" counts although the program is python3. Letter case is ignored, as the OLLAMA
// case shows.
TEST(QuarantineDisplay, AiCommandPatterns) {
    struct Case {
        const char* command;
        bool ai;
    };
    const Case cases[] = {
        {"/opt/homebrew/bin/ollama serve", true},
        {"/usr/local/bin/OLLAMA serve", true},
        {"python3 -m mlx_lm.server --port 8080", true},
        {"mlx_lm serve --model x", true},
        {"/opt/lm-studio/bin/lms", true},
        {"/Applications/LMStudio.app/Contents/MacOS/LMStudio", true},
        // A process matches only the server spellings of MLX, not the bare word.
        {"python3 /Users/me/mlx/train_mlx.py", false},
        {"mlx_lm.generate --prompt hi", false},
        {"/usr/local/bin/llama-server --port 8080", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuarantineDisplay::isAiManagedCommand(c.command), c.ai) << c.command;
    }
}

// Launch job labels use a wider set than commands: a bare "mlx" in any letter case is enough,
// because a label carries no script path that could mention it by accident.
TEST(QuarantineDisplay, AiLaunchJobPatterns) {
    struct Case {
        std::string label;
        bool ai;
    };
    const Case cases[] = {
        {"homebrew.mxcl.ollama", true},
        {"com.example.MLX-runner", true},
        {"ai.lm-studio.daemon", true},
        {"ai.LMStudio.daemon", true},
        {"com.apple.Finder", false},
        {"", false},
        // The checker's own job and its predecessor's, in any letter case, are never AI...
        {std::string(AgentLabel), false},
        {upper(AgentLabel), false},
        {std::string(LegacyAgentLabel), false},
        {upper(LegacyAgentLabel), false},
        // ...but only when the whole label is theirs.
        {std::string(AgentLabel) + ".mlx", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuarantineDisplay::isAiManagedLaunchd(c.label), c.ai) << c.label;
    }
}

TEST(QuarantineDisplay, ScopeDependsOnKindAndSubject) {
    struct Case {
        const char* name;
        QuarantinedEntry entry;
        bool scoped;
    };
    // An unknown spelling of the kind falls back to the process patterns. "org.mlx.job" matches as
    // a launch job but not as a process, so this entry is out of scope.
    QuarantinedEntry wrongCaseKind = launchJob("org.mlx.job");
    wrongCaseKind.kind = "Launchd";
    const Case cases[] = {
        {"launch job on bare mlx", launchJob("org.mlx.job"), true},
        {"process on bare mlx", process("/opt/mlx/job"), false},
        {"kind compared exactly", wrongCaseKind, false},
        {"empty cmd uses id", process("", "", "/opt/homebrew/bin/ollama"), true},
        {"cmd wins over id", process("/bin/sleep 5", "", "ollama"), false},
        {"launch job with id only",
         [] {
             // With an empty cmd the id is judged by the launch job patterns, so the fallback
             // changes the text that is matched but not the pattern set.
             QuarantinedEntry e = launchJob("");
             e.id = "org.mlx.job";
             return e;
         }(),
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuarantineDisplay::isAiScoped(c.entry), c.scoped) << c.name;
    }
}

// An entry is shown when it is in AI scope, not acknowledged, and has a readable stamp no more
// than 24 hours old. A stamp in the future passes too, since the window limits only how old an
// entry may be.
TEST(QuarantineDisplay, VisibleFiltersAndKeepsOrder) {
    struct Case {
        const char* name;
        QuarantinedEntry entry;
        bool shown;
    };
    const std::string ollama = "/opt/homebrew/bin/ollama serve";
    QuarantinedEntry acknowledged = process(ollama);
    acknowledged.acknowledged = true;
    // Stamped at exactly now, so nothing but the acknowledgement can hide this entry.
    QuarantinedEntry acknowledgedFresh = process(ollama, "2025-03-01T12:00:00Z");
    acknowledgedFresh.acknowledged = true;
    // The oldest stamp shown is 2025-02-28T12:00:00Z, exactly 24 hours before now. Half a second
    // earlier is already too old, so the age must not be cut to whole seconds before the
    // comparison. The offset stamp 19:00+09:00 is 10:00 UTC, two hours ago. The years 2300 and
    // 1600 do not fit a nanosecond clock; if they wrapped around, an entry could land on the wrong
    // side of the window.
    const Case cases[] = {
        {"two hours ago", process(ollama, "2025-03-01T10:00:00Z"), true},
        {"exactly 24 hours ago", process(ollama, "2025-02-28T12:00:00Z"), true},
        {"24 hours and half a second ago", process(ollama, "2025-02-28T11:59:59.500Z"), false},
        {"24 hours and 1 second ago", process(ollama, "2025-02-28T11:59:59Z"), false},
        {"offset stamp two hours ago", process(ollama, "2025-03-01T19:00:00+09:00"), true},
        {"zone-less stamp", process(ollama, "2025-03-01T10:00:00"), true},
        {"in the future", process(ollama, "2025-03-01T13:00:00Z"), true},
        {"beyond the system clock", process(ollama, "2300-01-01T00:00:00Z"), true},
        {"before the system clock", process(ollama, "1600-01-01T00:00:00Z"), false},
        {"acknowledged", acknowledged, false},
        {"acknowledged just now", acknowledgedFresh, false},
        {"mlx server", process("python3 -m mlx_lm.server --port 8080"), true},
        {"script mentioning mlx", process("python3 /Users/me/mlx/train.py"), false},
        {"mlx launch job", launchJob("com.example.mlx.server"), true},
        {"own launch job", launchJob(upper(AgentLabel)), false},
        {"empty cmd, AI id", process("", "2025-03-01T10:00:00Z", "ollama"), true},
        {"empty stamp", process(ollama, ""), false},
        {"not a stamp", process(ollama, "yesterday"), false},
        {"space instead of T", process(ollama, "2025-03-01 10:00:00"), false},
    };

    std::vector<QuarantinedEntry> all;
    std::vector<QuarantinedEntry> expected;
    // Each case is first checked alone, so a failure names it, and then added to a combined list
    // that checks filtering and order together.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(QuarantineDisplay::visible({c.entry}, now).size(), c.shown ? 1U : 0U) << c.name;
        QuarantinedEntry numbered = c.entry;
        // The suffix makes ids unique, so the comparison notices entries that are swapped or
        // repeated. It does not change what is in scope: "ollama" becomes "ollama#15", which still
        // matches.
        numbered.id.push_back('#');
        numbered.id.append(std::to_string(i));
        all.push_back(numbered);
        if (c.shown) {
            expected.push_back(numbered);
        }
    }
    // The expected list was filled in input order, so this fails if the filter sorts its result,
    // for example by stamp.
    EXPECT_EQ(QuarantineDisplay::visible(all, now), expected);
    EXPECT_TRUE(QuarantineDisplay::visible({}, now).empty());
}

TEST(QuarantineDisplay, RowLabels) {
    struct Case {
        QuarantinedEntry entry;
        const char* label;
    };
    // For a process, leading white space is skipped, the program ends at the next white space
    // including a newline, and trailing slashes are ignored: "/usr/local/bin/" gives "bin", while
    // a path of slashes alone gives "/". For a launch job the order of the families matters:
    // "Homebrew.OLLAMA.mlx" contains two of them and must give "ollama". A family name has a fixed
    // spelling, whereas an unmatched label keeps its own letter case.
    const Case cases[] = {
        // Processes: last path component of the program.
        {process("/opt/homebrew/bin/ollama serve"), "ollama"},
        {process("python3 -m mlx_lm.server --port 8080"), "python3"},
        {process("  \t/usr/local/bin/llama-server\n--port 1"), "llama-server"},
        {process("/usr/local/bin/"), "bin"},
        {process("/"), "/"},
        {process("///"), "/"},
        {process("ollama"), "ollama"},
        {process("", "", "/usr/bin/ollama"), "ollama"},
        {process("", "", ""), ""},
        // Launch jobs: a family name, checked in order, else the label as written.
        {launchJob("homebrew.mxcl.ollama"), "ollama"},
        {launchJob("Homebrew.OLLAMA.mlx"), "ollama"},
        {launchJob("com.Example.MLX.server"), "MLX"},
        {launchJob("ai.lm-studio.daemon"), "LM Studio"},
        {launchJob("ai.LMStudio.daemon"), "LM Studio"},
        {launchJob("com.Example.Other"), "com.Example.Other"},
        {[] {
             // The id stands in for the empty cmd here as well, and the family lookup still
             // applies to it, giving "MLX" and not the id as written.
             QuarantinedEntry e = launchJob("");
             e.id = "org.mlx.job";
             return e;
         }(),
         "MLX"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuarantineDisplay::rowLabel(c.entry), c.label)
            << c.entry.kind << " cmd '" << c.entry.cmd << "' id '" << c.entry.id << "'";
    }
}

} // namespace
} // namespace vorlix
