/*
 * Checks how JSON text becomes a HeatState record and how its nested metrics object becomes a
 * LastMetrics. Two levels of failure are pinned: text that is not one well-formed JSON object
 * gives no record, while a field of the wrong type falls back to its own default and leaves its
 * neighbours alone. Most tests are tables of input and expected result, run through parseWith,
 * which wraps one value under one key and goes through the full text parser. The metrics tables
 * use metricsFrom instead, which hands an already decoded value to the object reader. The tests
 * share no state and can run in any order.
 */
#include "VorlixCore/state/HeatState.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

namespace vorlix {
namespace {

using nlohmann::json;

// The two ends of the signed 64-bit range are the expected results wherever a JSON number too
// large or too small for the field saturates instead of wrapping.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// Binary mode keeps the bytes exactly as stored, with no line-ending translation. A file that
// cannot be opened gives an empty string instead of an error, so a wrong fixture directory shows
// up in the callers as a refused parse.
std::string readFixture(const std::string& name) {
    std::ifstream in(std::string(VORLIX_FIXTURES_DIR) + "/" + name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Parses `{"<key>": <valueJson>}`; the value is spliced in as text so that any JSON can be given.
HeatState parseWith(const std::string& key, const std::string& valueJson) {
    // The key is not escaped either, so it must not contain quotes or backslashes.
    std::string text = "{\"" + key + "\": " + valueJson + "}";
    std::optional<HeatState> state = HeatState::parse(std::string_view(text));
    // A fatal ASSERT cannot be used in a function that returns a value. After a refused parse the
    // caller therefore goes on with a default record, but the test is already marked as failed,
    // even where a default is what the case expects.
    EXPECT_TRUE(state.has_value()) << text;
    return state.value_or(HeatState{});
}

// Bypasses HeatState, so the value may be something other than an object. json::parse throws on
// malformed text, so the argument has to be valid JSON; an empty result then means that the reader
// found no usable load, not that the text was broken.
std::optional<LastMetrics> metricsFrom(const std::string& objectJson) {
    return LastMetrics::parseObject(json::parse(objectJson));
}

// Ties the expected values to the contents of the fixture file; a change to that file has to be
// repeated here. Other tests use the same file as their starting point.
TEST(HeatStateParse, RealisticFileGivesEveryField) {
    std::optional<HeatState> state = HeatState::parse(readFixture("heat-state-realistic.json"));
    // Stops the test here, because the lines below dereference the optional.
    ASSERT_TRUE(state.has_value());

    EXPECT_EQ(state->lastCheck, "2025-03-14T09:41:07Z");
    EXPECT_EQ(state->thermalTruth, "real-heat");
    EXPECT_TRUE(state->hot);
    EXPECT_EQ(state->coolStreak, 0);
    EXPECT_EQ(state->hotStreak, 4);
    EXPECT_EQ(state->lastHotAt, "2025-03-14T09:41:07Z");
    EXPECT_EQ(state->lastCoolAt, "2025-03-14T09:36:02Z");
    EXPECT_EQ(state->lastRestoreAt, "2025-03-14T08:12:44Z");
    EXPECT_EQ(state->updatedAt, "2025-03-14T09:41:08Z");
    EXPECT_FALSE(state->slowActive);
    EXPECT_EQ(state->memoryReliefTip, "Quit the largest model you are not using to free 12 GB.");
    EXPECT_EQ(state->spectrumClass, SpectrumClass::trend);
    EXPECT_EQ(state->story,
              (VerdictStory{"Held 3 AI servers at 09:40 while load stayed above 380%.",
                            PellTone::protect}));

    // The size has to be settled before indexing, since reading past the end of a vector is
    // undefined behaviour. The same holds for the quarantined list below, which is indexed up to
    // 9.
    ASSERT_EQ(state->paused.size(), 3u);
    EXPECT_EQ(state->paused[0], (PausedEntry{"ollama", 48213, "2025-03-14T09:38:05Z",
                                             "load 412% of 8 cores for 3 checks"}));
    EXPECT_EQ(state->paused[1].label, "llama-server");
    EXPECT_EQ(state->paused[2].label, "mlx_lm.server");

    ASSERT_EQ(state->quarantined.size(), 10u);
    EXPECT_EQ(
        state->quarantined[0],
        (QuarantinedEntry{"proc-7731", "process", "/usr/local/bin/python3 -m http.server --loop",
                          "2025-03-14T09:40:51Z", "restarted 14 times in 10 minutes", false}));
    EXPECT_EQ(state->quarantined[2].kind, "launchd");
    EXPECT_TRUE(state->quarantined[3].acknowledged);
    EXPECT_TRUE(state->quarantined[4].acknowledged) << "the number 1 is a true flag";
    EXPECT_FALSE(state->quarantined[7].acknowledged) << "the number 0 is a false flag";
    // The escapes stand for accented, dash and Japanese characters, so this entry shows that text
    // outside ASCII comes through the reader unchanged.
    EXPECT_EQ(state->quarantined[9],
              (QuarantinedEntry{"proc-2877", "process",
                                "\u00C9lectron Helper (Renderer) \u2014 \u8868\u793A",
                                "2025-02-20T13:45:00Z", "CPU loop: 98% for 5 checks", false}));

    // No "cpuLoadPct" or "menubarLine" in the file: 33.12 / 8 cores is capped at 100, and
    // 1228.8 MB is 1.2 GB.
    EXPECT_EQ(state->lastMetrics, (LastMetrics{33.12, 52.4, 1228.8, 8, 100, false,
                                               "load 100% \u00B7 swap 1.2 GB (52%)"}));
}

TEST(HeatStateParse, BytesAndTextGiveTheSameRecord) {
    std::string text = readFixture("heat-state-realistic.json");
    std::optional<HeatState> fromText = HeatState::parse(std::string_view(text));
    // Views the same buffer as raw bytes without copying it, so a difference between the two
    // results can come only from the two overloads.
    std::optional<HeatState> fromBytes =
        HeatState::parse(std::as_bytes(std::span<const char>(text.data(), text.size())));
    // Without this check two refused parses would compare equal and the test would pass with
    // nothing read.
    ASSERT_TRUE(fromText.has_value());
    EXPECT_EQ(fromText, fromBytes);
}

TEST(HeatStateParse, EmptyObjectGivesDefaults) {
    std::optional<HeatState> state = HeatState::parse(std::string_view("{}"));
    ASSERT_TRUE(state.has_value());
    // Equality with a default record would still hold if a default itself were changed. The checks
    // below therefore spell out the values, such as "cool" for thermalTruth and 0 for the streaks.
    EXPECT_EQ(*state, HeatState{});
    EXPECT_EQ(state->thermalTruth, "cool");
    EXPECT_FALSE(state->hot);
    EXPECT_EQ(state->coolStreak, 0);
    EXPECT_EQ(state->hotStreak, 0);
    EXPECT_TRUE(state->paused.empty());
    EXPECT_TRUE(state->quarantined.empty());
    EXPECT_FALSE(state->lastCheck || state->lastHotAt || state->lastCoolAt ||
                 state->lastRestoreAt || state->updatedAt || state->story || state->spectrumClass ||
                 state->lastMetrics || state->memoryReliefTip);
}

TEST(HeatStateParse, RefusesWhatIsNotAJsonObject) {
    // At this depth a parser or a destructor that calls itself once per level could run out of
    // stack. The inputs separate the possible reasons for refusal: this one never closes, the
    // balanced one has an array at the top, and the one inside an object is valid JSON that can be
    // refused for its depth alone.
    const std::string deepOpen(100000, '[');
    const std::string deepBalanced = deepOpen + std::string(100000, ']');
    const std::string deepInsideObject =
        "{\"hot\": true, \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    // Builds {"a":{"a": and so on around the number 1, then closes all the braces. Text and top
    // level are valid, so depth is again the sole reason to refuse it, this time through objects
    // instead of arrays.
    const std::string deepObjects = [] {
        std::string text;
        for (int i = 0; i < 100000; ++i) {
            text += "{\"a\":";
        }
        text += "1";
        text += std::string(100000, '}');
        return text;
    }();
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The NUL case passes its length, 14, because a std::string made from a plain literal would
    // end at the NUL and test a truncated object instead. The bytes C0 AF are a two-byte spelling
    // of "/" and ED A0 80 spells the surrogate U+D800; UTF-8 forbids both, although they have the
    // outline of ordinary multi-byte sequences.
    const Case cases[] = {
        {"empty file", ""},
        {"only white space", " \n\t "},
        {"not JSON", "heat-state"},
        {"truncated object", "{\"hot\": true"},
        {"trailing garbage", "{\"hot\": true} x"},
        {"two objects", "{} {}"},
        {"single quotes", "{'hot': true}"},
        {"comment", "// written by the checker\n{}"},
        {"top-level array", "[{\"hot\": true}]"},
        {"top-level string", "\"{}\""},
        {"top-level number", "42"},
        {"top-level null", "null"},
        {"top-level true", "true"},
        {"invalid UTF-8 in a string", "{\"lastCheck\": \"2025\xFF\"}"},
        {"overlong UTF-8", "{\"lastCheck\": \"\xC0\xAF\"}"},
        {"UTF-16 surrogate as UTF-8", "{\"lastCheck\": \"\xED\xA0\x80\"}"},
        {"invalid UTF-8 outside strings", "{\xFE}"},
        {"NUL byte", std::string("{\"hot\"\0: true}", 14)},
        // The decoder refuses numbers that do not fit a double rather than reading infinity.
        {"number beyond the double range", "{\"coolStreak\": 1e999}"},
        {"negative number beyond the double range", "{\"lastMetrics\": {\"load1\": -1e400}}"},
        {"100000 unclosed brackets", deepOpen},
        {"100000 nested arrays", deepBalanced},
        {"100000 nested arrays under a key", deepInsideObject},
        {"100000 nested objects", deepObjects},
    };
    for (const Case& c : cases) {
        // Expects a plain empty result for bad input: an exception that got out of parse would
        // fail the test as well.
        EXPECT_FALSE(HeatState::parse(std::string_view(c.bytes)).has_value()) << c.what;
    }
}

TEST(HeatStateParse, NestingUpToTheLimitIsStillRead) {
    // The depth counts the outer object, so nested(512) holds 511 arrays and nested(513) holds
    // 512. The text is valid JSON at both depths, which leaves the limit as the one thing that
    // differs.
    auto nested = [](int depth) {
        // The top-level object is one level; the rest are arrays under "x".
        return "{\"hot\": true, \"x\": " + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    // The temporary string lives until the end of this full expression, so the view stays valid
    // for the whole call to parse.
    std::optional<HeatState> atLimit = HeatState::parse(std::string_view(nested(512)));
    ASSERT_TRUE(atLimit.has_value());
    EXPECT_TRUE(atLimit->hot);
    // One level more is refused, so the limit of 512 is inclusive.
    EXPECT_FALSE(HeatState::parse(std::string_view(nested(513))).has_value());

    // Brackets inside strings are text, not nesting.
    std::string inString = "{\"reason\": \"" + std::string(2000, '[') + "\\\"" +
                           std::string(2000, '{') + "\", \"hot\": true}";
    // Between the two runs of brackets the JSON text holds an escaped quote. A depth count that
    // took it for the end of the string would see 2000 open braces after it and refuse the file.
    // Each run alone is well past 512, so a mistake in either half shows.
    std::optional<HeatState> state = HeatState::parse(std::string_view(inString));
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->hot);
}

TEST(HeatStateParse, ByteOrderMarkIsSkipped) {
    // EF BB BF is the UTF-8 byte order mark, which JSON does not count as white space. Checking
    // the flag as well proves that the object behind the mark was really read and not replaced by
    // defaults.
    std::optional<HeatState> state = HeatState::parse(std::string_view("\xEF\xBB\xBF{\"hot\": 1}"));
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->hot);
}

TEST(HeatStateParse, ObjectReaderTakesAnyValue) {
    // An array at the top makes HeatState::parse return no record, but here it gives a default
    // one. A caller of the object reader therefore cannot tell a wrong kind of value from an empty
    // object and has to check that itself if it matters.
    EXPECT_EQ(HeatState::parseObject(json::array({1, 2})), HeatState{});
    EXPECT_EQ(HeatState::parseObject(json()), HeatState{});
    EXPECT_EQ(HeatState::parseObject(json::parse(R"({"hot": true})")).hot, true);
}

// Every key with a value of the wrong type: only that field falls back to its default, the rest
// of the file is still read.
TEST(HeatStateParse, WrongTypeAffectsOnlyItsField) {
    const std::string fixture = readFixture("heat-state-realistic.json");
    // value() throws if the fixture cannot be read, which fails the test at once instead of
    // comparing against an empty record.
    const HeatState full = HeatState::parse(std::string_view(fixture)).value();
    // The reset function applies to a copy of the full record the one change that the wrong value
    // should cause. The same key may appear in several cases with different wrong values.
    struct Case {
        const char* key;
        json wrong;
        std::function<void(HeatState&)> reset;
    };
    // The fixture holds true for hot and 4 for hotStreak, so a fallback to false or 0 is a visible
    // change. An empty string counts as a wrong value for lastCheck and thermalTruth, and the
    // boolean true is not taken as the number 1 for a streak.
    const Case cases[] = {
        {"lastCheck", 20250314, [](HeatState& s) { s.lastCheck.reset(); }},
        {"lastCheck", "", [](HeatState& s) { s.lastCheck.reset(); }},
        {"thermalTruth", json::array({"hot"}), [](HeatState& s) { s.thermalTruth = "cool"; }},
        {"thermalTruth", "", [](HeatState& s) { s.thermalTruth = "cool"; }},
        {"hot", "true", [](HeatState& s) { s.hot = false; }},
        {"hotStreak", json::object({{"n", 4}}), [](HeatState& s) { s.hotStreak = 0; }},
        {"hotStreak", true, [](HeatState& s) { s.hotStreak = 0; }},
        {"lastHotAt", nullptr, [](HeatState& s) { s.lastHotAt.reset(); }},
        {"lastCoolAt", false, [](HeatState& s) { s.lastCoolAt.reset(); }},
        {"lastRestoreAt", json::object(), [](HeatState& s) { s.lastRestoreAt.reset(); }},
        {"paused", json::object({{"label", "ollama"}}), [](HeatState& s) { s.paused.clear(); }},
        {"paused", "ollama", [](HeatState& s) { s.paused.clear(); }},
        {"quarantined", 3, [](HeatState& s) { s.quarantined.clear(); }},
        {"updatedAt", 1.5, [](HeatState& s) { s.updatedAt.reset(); }},
        {"story", "Held 3 AI servers", [](HeatState& s) { s.story.reset(); }},
        {"story", json::array({json::object({{"text", "x"}})}),
         [](HeatState& s) { s.story.reset(); }},
        {"spectrumClass", json::array({"trend"}), [](HeatState& s) { s.spectrumClass.reset(); }},
        {"lastMetrics", json::array({33.12}), [](HeatState& s) { s.lastMetrics.reset(); }},
        {"lastMetrics", "load 100%", [](HeatState& s) { s.lastMetrics.reset(); }},
        {"memoryReliefTip", json::array(), [](HeatState& s) { s.memoryReliefTip.reset(); }},
    };
    for (const Case& c : cases) {
        // Decoded afresh in each round, so that the wrong value of one case does not carry over
        // into the next.
        json document = json::parse(fixture);
        document[c.key] = c.wrong;
        std::optional<HeatState> state = HeatState::parse(std::string_view(document.dump()));
        ASSERT_TRUE(state.has_value()) << c.key;
        HeatState expected = full;
        c.reset(expected);
        // Compares the whole record, so damage to a neighbouring field is caught as well as a
        // missing fallback.
        EXPECT_EQ(*state, expected) << c.key << " = " << c.wrong.dump();
    }
}

// Runs one table over three fields. Two of them become empty optionals when the value is unusable,
// while thermalTruth is a plain string and becomes "cool". A single space is kept as it is, since
// the reader does not trim before testing for emptiness.
TEST(HeatStateParse, TextFieldsNeedANonEmptyString) {
    struct Case {
        const char* valueJson;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"\"2025-03-14T09:41:07Z\"", "2025-03-14T09:41:07Z"},
        {"\" \"", " "},
        {"\"\"", std::nullopt},
        {"null", std::nullopt},
        {"0", std::nullopt},
        {"true", std::nullopt},
    };
    for (const Case& c : cases) {
        HeatState state = parseWith("lastCheck", c.valueJson);
        EXPECT_EQ(state.lastCheck, c.expected) << c.valueJson;
        EXPECT_EQ(parseWith("memoryReliefTip", c.valueJson).memoryReliefTip, c.expected)
            << c.valueJson;
        EXPECT_EQ(parseWith("thermalTruth", c.valueJson).thermalTruth, c.expected.value_or("cool"))
            << c.valueJson;
    }
}

// A number counts as true when it equals 1 exactly, so 1.0 passes, while 1.5 must not be cut down
// to 1 first. Other non-zero numbers are false, unlike the usual C++ conversion to bool, and so
// are the strings "true" and "1".
TEST(HeatStateParse, FlagsAreTrueOnlyForTrueAndOne) {
    struct Case {
        const char* valueJson;
        bool expected;
    };
    const Case cases[] = {
        {"true", true},  {"1", true},       {"1.0", true},       {"false", false},
        {"0", false},    {"0.0", false},    {"2", false},        {"-1", false},
        {"0.5", false},  {"1.5", false},    {"\"true\"", false}, {"\"1\"", false},
        {"null", false}, {"[true]", false}, {"{}", false},       {"18446744073709551615", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseWith("hot", c.valueJson).hot, c.expected) << c.valueJson;
        EXPECT_EQ(parseWith("slowActive", c.valueJson).slowActive, c.expected) << c.valueJson;
    }
}

TEST(HeatStateParse, StreaksAreTolerantIntegers) {
    struct Case {
        const char* valueJson;
        std::int64_t expected;
    };
    // The same digits can give two results: 9223372036854775808, one past the maximum, is 0 as a
    // string but int64Max as a number. The range has to be tested before the conversion, because
    // casting a double that does not fit to an integer is undefined in C++, and casting
    // 18446744073709551615 would give -1.
    const Case cases[] = {
        {"3", 3},
        {"\"3\"", 3},
        {"\"+3\"", 3},
        {"\"-3\"", -3},
        {"\"3 \"", 0},
        {"\" 3\"", 0},
        {"\"\"", 0},
        {"\"+\"", 0},
        {"\"-\"", 0},
        {"\"3.0\"", 0},
        {"\"1e3\"", 0},
        {"\"nan\"", 0},
        {"2.9", 2},
        {"-2.9", -2},
        {"-0.5", 0},
        {"1e3", 1000},
        {"\"9223372036854775807\"", int64Max},
        {"\"-9223372036854775808\"", int64Min},
        {"\"9223372036854775808\"", 0},
        // JSON numbers beyond the 64-bit range saturate at its ends.
        {"9223372036854775807", int64Max},
        {"-9223372036854775808", int64Min},
        {"9223372036854775808", int64Max},
        {"18446744073709551615", int64Max},
        {"123456789012345678901234567890", int64Max},
        {"-123456789012345678901234567890", int64Min},
        {"1e300", int64Max},
        {"-1e300", int64Min},
        {"true", 0},
        {"null", 0},
        {"[3]", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseWith("coolStreak", c.valueJson).coolStreak, c.expected) << c.valueJson;
        EXPECT_EQ(parseWith("hotStreak", c.valueJson).hotStreak, c.expected) << c.valueJson;
    }
}

// Damage is contained at two levels: an object without a usable label is skipped alone, while an
// element that is not an object discards the whole list, including good entries before it. An
// expected value of {} is the empty list.
TEST(HeatStateParse, PausedEntries) {
    struct Case {
        const char* what;
        const char* listJson;
        std::vector<PausedEntry> expected;
    };
    // Missing pid is 0 and missing texts are empty strings, so neither removes the entry. The pid
    // is stricter than the streaks: "812" in quotes gives 0 here, while "3" in quotes is a valid
    // streak.
    const Case cases[] = {
        {"an entry without a label is skipped",
         R"([{"label": "ollama", "pid": 812}, {"pid": 813}])",
         {{"ollama", 812, "", ""}}},
        {"any element that is not an object empties the list",
         R"([{"label": "ollama"}, "llama-server"])",
         {}},
        {"null element", R"([{"label": "ollama"}, null])", {}},
        {"empty list", "[]", {}},
        {"file order is kept",
         R"([{"label": "b", "pid": 2}, {"label": "a", "pid": 1}])",
         {{"b", 2, "", ""}, {"a", 1, "", ""}}},
        {"empty label is a label", R"([{"label": ""}])", {{"", 0, "", ""}}},
        {"label of the wrong type", R"([{"label": 7}])", {}},
        {"pid given as a string is 0", R"([{"label": "x", "pid": "812"}])", {{"x", 0, "", ""}}},
        {"pid drops the fraction", R"([{"label": "x", "pid": 812.9}])", {{"x", 812, "", ""}}},
        {"pid beyond 64 bits saturates",
         R"([{"label": "x", "pid": 1e30}])",
         {{"x", int64Max, "", ""}}},
        {"strings of the wrong type are empty",
         R"([{"label": "x", "pausedAt": 5, "reason": ["load"]}])",
         {{"x", 0, "", ""}}},
        {"every field",
         R"([{"label": "x", "pid": 1, "pausedAt": "t", "reason": "r", "extra": 1}])",
         {{"x", 1, "t", "r"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseWith("paused", c.listJson).paused, c.expected) << c.what;
    }
}

// A note the app cannot show whole (no label to find its row, no text) is dropped; the other
// notes and the rest of the file stay.
TEST(HeatStateParse, EaseNotes) {
    struct Case {
        const char* what;
        const char* listJson;
        std::vector<EaseNote> expected;
    };
    // The second case has five entries, and the first four each lack one thing: no label, no note,
    // an empty label, an empty note. Refusing an empty label differs from the paused list, where
    // such an entry is kept.
    const Case cases[] = {
        {"file order is kept, extra keys ignored",
         R"([{"label": "ollama", "note": "a.", "pid": 3}, {"label": "lmstudio", "note": "b."}])",
         {{"ollama", "a."}, {"lmstudio", "b."}}},
        {"an entry without a label or a note is skipped",
         R"([{"note": "a."}, {"label": "ollama"}, {"label": "", "note": "a."},
             {"label": "ollama", "note": ""}, {"label": "x", "note": "kept."}])",
         {{"x", "kept."}}},
        {"texts of the wrong type",
         R"([{"label": 7, "note": "a."}, {"label": "x", "note": []}])",
         {}},
        {"any element that is not an object empties the list",
         R"([{"label": "ollama", "note": "a."}, "llama-server"])",
         {}},
        {"not a list", R"({"label": "ollama", "note": "a."})", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseWith("easeNotes", c.listJson).easeNotes, c.expected) << c.what;
    }
}

// The id decides whether an entry exists, and the other fields have defaults. Kind becomes
// "process" when it is missing or not a string, but an empty string given in the file stays empty.
// The acknowledged field follows the same flag rule as hot.
TEST(HeatStateParse, QuarantinedEntries) {
    struct Case {
        const char* what;
        const char* listJson;
        std::vector<QuarantinedEntry> expected;
    };
    const Case cases[] = {
        {"only an id", R"([{"id": "proc-1"}])", {{"proc-1", "process", "", "", "", false}}},
        {"an entry without an id is skipped",
         R"([{"kind": "process"}, {"id": "proc-2", "acknowledged": true}])",
         {{"proc-2", "process", "", "", "", true}}},
        {"id of the wrong type", R"([{"id": 12}])", {}},
        {"any element that is not an object empties the list", R"([{"id": "proc-1"}, 5])", {}},
        {"an empty kind is kept", R"([{"id": "a", "kind": ""}])", {{"a", "", "", "", "", false}}},
        {"kind of the wrong type is process",
         R"([{"id": "a", "kind": 3}])",
         {{"a", "process", "", "", "", false}}},
        {"acknowledged as a number",
         R"([{"id": "a", "acknowledged": 1}, {"id": "b", "acknowledged": 0}])",
         {{"a", "process", "", "", "", true}, {"b", "process", "", "", "", false}}},
        {"acknowledged as a string is false",
         R"([{"id": "a", "acknowledged": "true"}])",
         {{"a", "process", "", "", "", false}}},
        {"every field",
         R"([{"id": "a", "kind": "launchd", "cmd": "c", "quarantinedAt": "t", "reason": "r",
              "acknowledged": true}])",
         {{"a", "launchd", "c", "t", "r", true}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseWith("quarantined", c.listJson).quarantined, c.expected) << c.what;
    }
}

// The text decides whether there is a story; it must be a string but may be empty. The tone cannot
// remove a story: a missing, unknown, wrongly capitalised or non-string tone becomes watch. A
// valid tone without text still gives no story.
TEST(HeatStateParse, Story) {
    struct Case {
        const char* storyJson;
        std::optional<VerdictStory> expected;
    };
    const Case cases[] = {
        {R"({"text": "Calm.", "tone": "cool"})", VerdictStory{"Calm.", PellTone::cool}},
        {R"({"text": "Held.", "tone": "protect"})", VerdictStory{"Held.", PellTone::protect}},
        {R"({"text": "Hm.", "tone": "watch"})", VerdictStory{"Hm.", PellTone::watch}},
        {R"({"text": "Hm.", "tone": "alarm"})", VerdictStory{"Hm.", PellTone::watch}},
        {R"({"text": "Hm.", "tone": "Cool"})", VerdictStory{"Hm.", PellTone::watch}},
        {R"({"text": "Hm.", "tone": 0})", VerdictStory{"Hm.", PellTone::watch}},
        {R"({"text": "Hm."})", VerdictStory{"Hm.", PellTone::watch}},
        {R"({"text": "", "tone": "cool"})", VerdictStory{"", PellTone::cool}},
        {R"({"tone": "cool"})", std::nullopt},
        {R"({"text": 5, "tone": "cool"})", std::nullopt},
        {R"({"text": null})", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseWith("story", c.storyJson).story, c.expected) << c.storyJson;
    }
}

TEST(HeatStateParse, SpectrumClassMatchesExactly) {
    struct Case {
        const char* valueJson;
        std::optional<SpectrumClass> expected;
    };
    const Case cases[] = {
        {"\"loop\"", SpectrumClass::loop},
        {"\"trend\"", SpectrumClass::trend},
        {"\"flat\"", SpectrumClass::flat},
        {"\"insufficient\"", SpectrumClass::insufficient},
        {"\"Loop\"", std::nullopt},
        {"\"FLAT\"", std::nullopt},
        {"\"loop \"", std::nullopt},
        {"\"\"", std::nullopt},
        {"0", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseWith("spectrumClass", c.valueJson).spectrumClass, c.expected) << c.valueJson;
    }
}

TEST(LastMetricsParse, FieldsAndFallbacks) {
    struct Case {
        const char* objectJson;
        // The braced values follow the member order: load1, swapPct, swapUsedMB, cpuCount,
        // cpuLoadPct, swapCritical, menubarLine. The percentage comes before the megabytes,
        // although the finished line shows them the other way round.
        LastMetrics expected;
    };
    // The computed load is load1 / cpuCount * 100, rounded and capped at 100: 0.5 / 4 is 12.5 and
    // gives 13, 30 / 8 gives 100, and -3 / 2 stays at -150 as there is no lower cap. A given
    // cpuLoadPct such as 375 is not capped. For swap, the unit is chosen before rounding: 1023.5
    // shows as 1024 MB, 10239 as 10.0 GB and 10240 as 10 GB. A negative size stays in the record
    // but is left out of the line.
    const Case cases[] = {
        {R"({"load1": "2.5", "cpuCount": 10})",
         {2.5, std::nullopt, std::nullopt, 10, 25, false, "load 25% \u00B7 swap n/a"}},
        {R"({"load1": 30, "cpuCount": 8})",
         {30, std::nullopt, std::nullopt, 8, 100, false, "load 100% \u00B7 swap n/a"}},
        {R"({"load1": 30, "cpuCount": 8, "cpuLoadPct": 375})",
         {30, std::nullopt, std::nullopt, 8, 375, false, "load 375% \u00B7 swap n/a"}},
        {R"({"load1": 0.4, "cpuCount": 8, "swapPct": 18.2})",
         {0.4, 18.2, std::nullopt, 8, 5, false, "load 5% \u00B7 swap 18%"}},
        {R"({"load1": 2.96, "cpuCount": 8, "swapPct": 51.5, "swapUsedMB": 1228.8})",
         {2.96, 51.5, 1228.8, 8, 37, false, "load 37% \u00B7 swap 1.2 GB (52%)"}},
        {R"({"load1": 1, "swapUsedMB": 10239})",
         {1, std::nullopt, 10239, 1, 100, false, "load 100% \u00B7 swap 10.0 GB"}},
        {R"({"load1": 1, "swapUsedMB": 10240})",
         {1, std::nullopt, 10240, 1, 100, false, "load 100% \u00B7 swap 10 GB"}},
        {R"({"load1": 1, "swapUsedMB": 1023.5})",
         {1, std::nullopt, 1023.5, 1, 100, false, "load 100% \u00B7 swap 1024 MB"}},
        {R"({"load1": 1, "swapUsedMB": -5, "swapPct": 3})",
         {1, 3, -5, 1, 100, false, "load 100% \u00B7 swap 3%"}},
        {R"({"load1": "1.5e-1", "swapUsedMB": "512", "swapPct": "+2.4"})",
         {0.15, 2.4, 512, 1, 15, false, "load 15% \u00B7 swap 512 MB (2%)"}},
        // cpuCount: missing or unusable is 1; zero or negative divide by 1.
        {R"({"load1": 0.5, "cpuCount": "x"})",
         {0.5, std::nullopt, std::nullopt, 1, 50, false, "load 50% \u00B7 swap n/a"}},
        {R"({"load1": 0.5, "cpuCount": "4"})",
         {0.5, std::nullopt, std::nullopt, 4, 13, false, "load 13% \u00B7 swap n/a"}},
        {R"({"load1": 0.5, "cpuCount": 0})",
         {0.5, std::nullopt, std::nullopt, 0, 50, false, "load 50% \u00B7 swap n/a"}},
        {R"({"load1": 0.5, "cpuCount": -4})",
         {0.5, std::nullopt, std::nullopt, -4, 50, false, "load 50% \u00B7 swap n/a"}},
        {R"({"load1": -3, "cpuCount": 2})",
         {-3, std::nullopt, std::nullopt, 2, -150, false, "load -150% \u00B7 swap n/a"}},
        // cpuLoadPct: integers are taken unchanged; unusable values fall back to the computed one.
        {R"({"load1": 1, "cpuCount": 4, "cpuLoadPct": "40"})",
         {1, std::nullopt, std::nullopt, 4, 40, false, "load 40% \u00B7 swap n/a"}},
        {R"({"load1": 1, "cpuCount": 4, "cpuLoadPct": 40.9})",
         {1, std::nullopt, std::nullopt, 4, 40, false, "load 40% \u00B7 swap n/a"}},
        {R"({"load1": 1, "cpuCount": 4, "cpuLoadPct": "40%"})",
         {1, std::nullopt, std::nullopt, 4, 25, false, "load 25% \u00B7 swap n/a"}},
        {R"({"load1": 1, "cpuCount": 4, "cpuLoadPct": null})",
         {1, std::nullopt, std::nullopt, 4, 25, false, "load 25% \u00B7 swap n/a"}},
        // swapCritical is a flag; a given menubarLine wins unless it is empty.
        {R"({"load1": 1, "swapCritical": 1, "menubarLine": "from the checker"})",
         {1, std::nullopt, std::nullopt, 1, 100, true, "from the checker"}},
        {R"({"load1": 1, "swapCritical": "true", "menubarLine": ""})",
         {1, std::nullopt, std::nullopt, 1, 100, false, "load 100% \u00B7 swap n/a"}},
        {R"({"load1": 1, "menubarLine": 7})",
         {1, std::nullopt, std::nullopt, 1, 100, false, "load 100% \u00B7 swap n/a"}},
        // Swap fields of the wrong type are absent.
        {R"({"load1": 1, "swapPct": true, "swapUsedMB": "1 GB"})",
         {1, std::nullopt, std::nullopt, 1, 100, false, "load 100% \u00B7 swap n/a"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(metricsFrom(c.objectJson), c.expected) << c.objectJson;
    }
}

TEST(LastMetricsParse, AbsentWithoutUsableLoad) {
    // A string must be a number from its first to its last character, so a space at either end or
    // a decimal comma makes it unusable. The last three inputs are not objects at all, even though
    // one of them contains a good load.
    const char* cases[] = {
        R"({})",
        R"({"cpuCount": 8, "swapPct": 10})",
        R"({"load1": null})",
        R"({"load1": true})",
        R"({"load1": "2.5 "})",
        R"({"load1": " 2.5"})",
        R"({"load1": "2,5"})",
        R"({"load1": ""})",
        R"({"load1": [2.5]})",
        R"([{"load1": 2.5}])",
        R"("load1")",
        R"(2.5)",
    };
    for (const char* c : cases) {
        EXPECT_EQ(metricsFrom(c), std::nullopt) << c;
    }
    // Inside a full file the missing load costs only the metrics: parseWith also checks that the
    // surrounding record was still read.
    EXPECT_EQ(parseWith("lastMetrics", R"({"cpuCount": 8})").lastMetrics, std::nullopt);
}

// Values whose rounding leaves the 64-bit range, or that are not finite, must be read without
// failing; these are the results the reader settles on.
TEST(LastMetricsParse, ExtremeAndNonFiniteNumbers) {
    // JSON has no literal for NaN, so it can arrive only as a string, which the number reader
    // accepts.
    std::optional<LastMetrics> nanLoad = metricsFrom(R"({"load1": "nan", "cpuCount": 4})");
    ASSERT_TRUE(nanLoad.has_value());
    // NaN does not compare equal to itself, so comparing whole records as in the table above would
    // fail here; the fields are checked one by one.
    EXPECT_TRUE(std::isnan(nanLoad->load1));
    EXPECT_EQ(nanLoad->cpuLoadPct, 0);
    EXPECT_EQ(nanLoad->menubarLine, "load 0% \u00B7 swap n/a");

    struct Case {
        const char* objectJson;
        std::int64_t cpuLoadPct;
        const char* menubarLine;
    };
    // The cap at 100 covers the computed load, so "inf" gives 100 while "-inf" saturates at
    // int64Min. A given cpuLoadPct of 1e300 saturates at int64Max instead, and a string of too
    // many digits is unusable, which brings back 1 / 1, or 100. In quotes, 1e999 is accepted,
    // although the bare number makes the decoder refuse the file. Swap values that are not finite
    // show as n/a, but finite 1e300 is shown saturated.
    const Case cases[] = {
        {R"({"load1": "inf"})", 100, "load 100% \u00B7 swap n/a"},
        {R"({"load1": "-inf"})", int64Min, "load -9223372036854775808% \u00B7 swap n/a"},
        {R"({"load1": "1e999"})", 100, "load 100% \u00B7 swap n/a"},
        {R"({"load1": -1e300})", int64Min, "load -9223372036854775808% \u00B7 swap n/a"},
        {R"({"load1": 1, "swapPct": "nan", "swapUsedMB": "inf"})", 100,
         "load 100% \u00B7 swap n/a"},
        {R"({"load1": 1, "swapPct": "-inf", "swapUsedMB": "nan"})", 100,
         "load 100% \u00B7 swap n/a"},
        {R"({"load1": 1, "swapPct": 1e300, "swapUsedMB": 1e300})", 100,
         "load 100% \u00B7 swap 9223372036854775807 GB (9223372036854775807%)"},
        {R"({"load1": 1, "swapPct": -1e300})", 100, "load 100% \u00B7 swap -9223372036854775808%"},
        {R"({"load1": 1, "cpuLoadPct": 1e300})", int64Max,
         "load 9223372036854775807% \u00B7 swap n/a"},
        {R"({"load1": 1, "cpuLoadPct": 18446744073709551615})", int64Max,
         "load 9223372036854775807% \u00B7 swap n/a"},
        {R"({"load1": 1, "cpuLoadPct": "99999999999999999999"})", 100, "load 100% \u00B7 swap n/a"},
        {R"({"load1": 1e308, "cpuCount": 18446744073709551615})", 100, "load 100% \u00B7 swap n/a"},
        {R"({"load1": 5e-324, "cpuCount": -9223372036854775808})", 0, "load 0% \u00B7 swap n/a"},
    };
    for (const Case& c : cases) {
        std::optional<LastMetrics> metrics = metricsFrom(c.objectJson);
        // Ends the whole test, not just this round, so cases after a missing record are not run.
        ASSERT_TRUE(metrics.has_value()) << c.objectJson;
        EXPECT_EQ(metrics->cpuLoadPct, c.cpuLoadPct) << c.objectJson;
        EXPECT_EQ(metrics->menubarLine, c.menubarLine) << c.objectJson;
    }
}

} // namespace
} // namespace vorlix
