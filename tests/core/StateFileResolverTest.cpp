/*
 * Checks which directory StateFileResolver picks as data home by placing heat-state.json files in
 * a temporary tree and comparing the answer with the expected place. The parameterised cases share
 * the fixed layout of ResolveTest and vary just two environment variables and the set of files,
 * which pins the order: environment home, default home, test home, development checkout, and the
 * default again when no file is found. Single tests then cover XDG_DATA_HOME, an empty home path
 * and a directory in the file's place. The rest probe devRepoStateDir, the upward search for a
 * checkout, on its own.
 */
#include "VorlixCore/state/StateFileResolver.hpp"

#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// Symbolic names let the case table be built before a temporary directory exists;
// ResolveTest::dataHomeOf turns them into paths once the fixture has one.
enum class Place { envX, envK, defaultHome, testHome, devRepo };

struct ResolveCase {
    const char* name;
    // No value leaves the variable out of the environment, while "" sets it to an empty string.
    // The table uses both forms because both must fall through to the next source.
    std::optional<const char*> vorlixHome; // a place name below, "" or none
    std::optional<const char*> vorlikHome;
    std::set<Place> filesAt;
    Place expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ResolveCase. Parameters then print as their case name.
void PrintTo(const ResolveCase& c, std::ostream* out) {
    *out << c.name;
}

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {
protected:
    fs::path home() const { return dir_ / "home"; }
    // Two levels below the checkout, so the devRepo place can be found only by walking up from app
    // through tools to repo.
    fs::path cwd() const { return dir_ / "repo" / "tools" / "app"; }

    // The data home each place stands for.
    fs::path dataHomeOf(Place place) const {
        switch (place) {
        case Place::envX:
            return dir_ / "env-x";
        case Place::envK:
            return dir_ / "env-k";
        case Place::defaultHome:
            return home() / ".local/share/vorlix";
        case Place::testHome:
            return home() / ".local/share/vorlix-test";
        case Place::devRepo:
            return dir_ / "repo";
        }
        // No enumerator gets here. Leaving out a default label lets compilers warn when a new
        // Place has no directory in the switch.
        return {};
    }

    // Swaps the words envX and envK for real paths of this fixture. Other text passes through
    // unchanged, which is how "" reaches the environment as an empty value.
    std::string envValue(const char* text) const {
        std::string value(text);
        if (value == "envX") {
            return dataHomeOf(Place::envX).string();
        }
        if (value == "envK") {
            return dataHomeOf(Place::envK).string();
        }
        return value;
    }

    // Must be declared before dir_: members are initialised in declaration order, and dir_ reads
    // temp_.path(). GoogleTest makes a new fixture object for each case, so files of one case
    // cannot be seen by another.
    TempDir temp_;
    fs::path dir_ = temp_.path();
};

TEST_P(ResolveTest, PicksTheFirstCandidateHoldingAHeatStateFile) {
    const ResolveCase& c = GetParam();
    // Every environment directory exists, so only the file decides.
    fs::create_directories(dataHomeOf(Place::envX) / "state");
    fs::create_directories(dataHomeOf(Place::envK) / "state");
    fs::create_directories(cwd());
    for (Place place : c.filesAt) {
        writeFile(dataHomeOf(place) / "state" / "heat-state.json", "{}");
    }
    // Holds no XDG_DATA_HOME, so the default and test homes are expected under
    // home()/.local/share.
    Subprocess::Environment env{{"PATH", "/usr/bin"}};
    if (c.vorlixHome) {
        env["VORLIX_HOME"] = envValue(*c.vorlixHome);
    }
    if (c.vorlikHome) {
        env["VORLIK_HOME"] = envValue(*c.vorlikHome);
    }

    // In ThenVorlixTest, for example, env-x exists but has no file and the default home has none
    // either, so vorlix-test is taken although the checkout, later in the order, holds a file as
    // well.
    StateFileLocation got = StateFileResolver::resolve(env, home(), cwd());

    fs::path expectedHome = dataHomeOf(c.expected);
    EXPECT_EQ(got.dataHome, expectedHome);
    // Checked even when the case wrote no file: the resolver still has to name the path where the
    // state file would be, as in NoFileAnywhereUsesDefault.
    EXPECT_EQ(got.stateFile, expectedHome / "state" / "heat-state.json");
}

// The lambda at the end makes the case name part of the test name, so names must be unique within
// the table and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Candidates, ResolveTest,
    ::testing::Values(
        ResolveCase{"VorlixHomeBeatsDefault",
                    "envX",
                    std::nullopt,
                    {Place::envX, Place::defaultHome, Place::testHome, Place::devRepo},
                    Place::envX},
        ResolveCase{"EmptyVorlixHomeFallsToVorlik",
                    "",
                    "envK",
                    {Place::envK, Place::defaultHome},
                    Place::envK},
        ResolveCase{
            "UnsetVorlixHomeFallsToVorlik", std::nullopt, "envK", {Place::envK}, Place::envK},
        // VORLIX_HOME gives a value, so VORLIK_HOME is never a candidate.
        ResolveCase{
            "VorlikIgnoredWhenVorlixGiven", "envX", "envK", {Place::envK}, Place::defaultHome},
        ResolveCase{"EnvWithoutFileUsesDefault",
                    "envX",
                    std::nullopt,
                    {Place::defaultHome, Place::testHome},
                    Place::defaultHome},
        ResolveCase{"ThenVorlixTest",
                    "envX",
                    std::nullopt,
                    {Place::testHome, Place::devRepo},
                    Place::testHome},
        ResolveCase{
            "ThenDevelopmentCheckout", "envX", std::nullopt, {Place::devRepo}, Place::devRepo},
        ResolveCase{"NoFileAnywhereUsesDefault", "envX", "envK", {}, Place::defaultHome},
        ResolveCase{"NoEnvironmentNoFile", std::nullopt, std::nullopt, {}, Place::defaultHome},
        ResolveCase{"EmptyBothCountAsAbsent", "", "", {Place::testHome}, Place::testHome}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

TEST(StateFileResolverTest, FallbackNeedNotExistAndCwdCanBeSkipped) {
    TempDir temp;
    fs::path home = temp / "nobody";
    // An empty working directory leaves the checkout search without a starting point, so only the
    // default is left to return.
    StateFileLocation got = StateFileResolver::resolve({}, home, fs::path());
    EXPECT_EQ(got.dataHome, home / ".local/share/vorlix");
    EXPECT_EQ(got.stateFile, home / ".local/share/vorlix/state/heat-state.json");
    // The flag tells whether a default path could be formed, not whether it exists on disk:
    // "nobody" is never created, yet the flag is false. The last check shows that resolving did
    // not create the directory either.
    EXPECT_FALSE(got.defaultDataHomeMissing);
    EXPECT_FALSE(fs::exists(got.dataHome));
}

TEST(StateFileResolverTest, DefaultCandidatesFollowXdgDataHome) {
    TempDir temp;
    const fs::path home = temp / "home";
    const fs::path xdg = temp / "xdg-data";
    struct Case {
        const char* what;
        std::string xdgDataHome;
        fs::path fileIn; // the data home holding a heat-state file
        fs::path expected;
    };
    // In the third case the only file lies under the home directory, but the absolute
    // XDG_DATA_HOME has moved both default candidates away from there. Nothing is found, and the
    // answer is the fallback xdg/vorlix, which holds no file.
    const Case cases[] = {
        {"absolute moves the default", xdg.string(), xdg / "vorlix", xdg / "vorlix"},
        {"absolute moves the test install", xdg.string(), xdg / "vorlix-test", xdg / "vorlix-test"},
        {"absolute: the home's own is no candidate", xdg.string(), home / ".local/share/vorlix",
         xdg / "vorlix"},
        {"relative is ignored", "xdg-data", home / ".local/share/vorlix-test",
         home / ".local/share/vorlix-test"},
        {"empty is ignored", "", home / ".local/share/vorlix", home / ".local/share/vorlix"},
    };
    for (const Case& c : cases) {
        // Both trees are cleared for each case. Otherwise the xdg/vorlix file from the first case
        // would still be there in the second and win over xdg/vorlix-test.
        fs::remove_all(home);
        fs::remove_all(xdg);
        writeFile(c.fileIn / "state" / "heat-state.json", "{}");
        StateFileLocation got =
            StateFileResolver::resolve({{"XDG_DATA_HOME", c.xdgDataHome}}, home, fs::path());
        EXPECT_EQ(got.dataHome, c.expected) << c.what;
        EXPECT_EQ(got.stateFile, c.expected / "state" / "heat-state.json") << c.what;
    }
}

TEST(StateFileResolverTest, WithoutAHomeNothingIsLookedUpRelativeToTheWorkingDirectory) {
    TempDir temp;
    // Makes temp the working directory, so a path built from an empty home would land on one of
    // the stray files written below.
    testing::ScopedCwd inside(temp.path());
    // Where an empty home would have led, relative to the working directory.
    for (const char* stray : {".local/share/vorlix", ".local/share/vorlix-test",
                              "Library/Application Support/Vorlix", "vorlix", "."}) {
        writeFile(temp / stray / "state" / "heat-state.json", "{}");
    }

    StateFileLocation none = StateFileResolver::resolve({}, fs::path(), fs::path());
    // Two empty paths and a true flag mean that there was no candidate and no fallback. Picking up
    // any stray file would make dataHome non-empty.
    EXPECT_EQ(none, (StateFileLocation{fs::path(), fs::path(), true}));

    // The environment's data home is then the fallback, even with no file there yet.
    const fs::path env = temp / "env";
    StateFileLocation fromEnv =
        StateFileResolver::resolve({{"VORLIX_HOME", env.string()}}, fs::path(), fs::path());
    // The flag stays true although a data home was returned, because it describes the default home
    // alone.
    EXPECT_EQ(fromEnv, (StateFileLocation{env, env / "state" / "heat-state.json", true}));

    // An absolute XDG_DATA_HOME still forms the default without a home.
    const fs::path xdg = temp / "xdg";
    StateFileLocation fromXdg =
        StateFileResolver::resolve({{"XDG_DATA_HOME", xdg.string()}}, fs::path(), fs::path());
    EXPECT_EQ(fromXdg.dataHome, xdg / "vorlix");
    EXPECT_FALSE(fromXdg.defaultDataHomeMissing);
}

TEST(StateFileResolverTest, HeatStateFileAsDirectoryStillCountsAsPresent) {
    // The watcher treats such a path as "exists but cannot be read"; the resolver must agree
    // that it exists, or the two would disagree about where the data home is.
    TempDir temp;
    // Creates heat-state.json itself as a directory, along with its parents.
    fs::create_directories(temp / "env/state/heat-state.json");
    StateFileLocation got = StateFileResolver::resolve({{"VORLIX_HOME", (temp / "env").string()}},
                                                       temp / "home", fs::path());
    // No file exists under temp/home, so a resolver that accepted only regular files would fall
    // back to the default there instead of returning env.
    EXPECT_EQ(got.dataHome, temp / "env");
}

// A checkout "state/heat-state.json" in `depth` levels above the working directory.
struct DepthCase {
    int depth;
    bool found;
};

void PrintTo(const DepthCase& c, std::ostream* out) {
    *out << "depth " << c.depth;
}

class DevRepoDepthTest : public ::testing::TestWithParam<DepthCase> {};

// Seven directories are examined in all. At depth 6 the walk starts in checkout/d0/d1/d2/d3/d4/d5
// and the seventh directory is the checkout itself; at depth 7 it would be the eighth and is not
// reached.
TEST_P(DevRepoDepthTest, WalksTheWorkingDirectoryAndSixAncestors) {
    TempDir temp;
    fs::path checkout = temp / "checkout";
    writeFile(checkout / "state" / "heat-state.json", "{}");
    fs::path cwd = checkout;
    for (int level = 0; level < GetParam().depth; ++level) {
        // Adds one level per turn: depth 2 gives checkout/d0/d1, while depth 0 leaves cwd at the
        // checkout.
        cwd /= std::string("d").append(std::to_string(level));
    }
    fs::create_directories(cwd);

    std::optional<fs::path> got = StateFileResolver::devRepoStateDir(cwd);

    if (GetParam().found) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, checkout / "state");
    } else {
        // The streamed part is evaluated only when the expectation fails, which is when got holds
        // a value, so the dereference is valid.
        EXPECT_FALSE(got.has_value()) << *got;
    }
}

// Depths 6 and 7 sit on either side of the limit, and 0 shows that the starting directory counts
// too.
INSTANTIATE_TEST_SUITE_P(Depths, DevRepoDepthTest,
                         ::testing::Values(DepthCase{0, true}, DepthCase{1, true},
                                           DepthCase{6, true}, DepthCase{7, false}),
                         [](const ::testing::TestParamInfo<DepthCase>& info) {
                             return std::string("Depth").append(std::to_string(info.param.depth));
                         });

TEST(StateFileResolverTest, DevRepoTrailingSeparatorDoesNotCostAStep) {
    TempDir temp;
    fs::path checkout = temp / "checkout";
    writeFile(checkout / "state" / "heat-state.json", "{}");
    fs::path cwd = checkout / "1/2/3/4/5/6";
    fs::create_directories(cwd);
    // The parent_path of a path ending in a separator is the same directory without it, so a plain
    // walk would spend its first step going nowhere. Starting six levels deep leaves no step to
    // spare, so that loss would make the checkout unreachable.
    std::optional<fs::path> got = StateFileResolver::devRepoStateDir(cwd.string() + "/");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, checkout / "state");
}

TEST(StateFileResolverTest, DevRepoNeedsTheFileNotJustTheDirectory) {
    TempDir temp;
    fs::create_directories(temp / "checkout/state");
    EXPECT_FALSE(StateFileResolver::devRepoStateDir(temp / "checkout").has_value());
}

} // namespace
} // namespace vorlix
