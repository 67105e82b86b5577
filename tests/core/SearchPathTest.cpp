/*
 * Builds a small tree of same-named tools and asks SearchPath::findProgram for one of them under
 * different PATH values. The working directory is moved into a folder that holds a runnable tool,
 * so a lookup that followed an empty or "." entry would return that one instead of the expected
 * late/tool or nothing.
 */
#include "VorlixCore/system/SearchPath.hpp"

#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

void executable(const fs::path& file) {
    writeFile(file, "#!/bin/sh\n");
    // owner_all sets the execute bit, which is what tells these files apart from plain/tool,
    // written without it.
    fs::permissions(file, fs::perms::owner_all);
}

// Helpers the programs start themselves come only from absolute entries of PATH.
TEST(SearchPathFindProgram, TakesTheFirstExecutableOfAnAbsoluteEntry) {
    TempDir dir;
    executable(dir / "late/tool");
    executable(dir / "cwd/tool");
    writeFile(dir / "plain/tool", "not executable");
    // Directories usually carry execute permission too, so a check of the permission bits alone
    // would accept this one.
    fs::create_directories(dir / "folder/tool");
    const testing::ScopedCwd inCwd(dir / "cwd");

    struct Case {
        const char* what;
        std::string path;
        std::string name;
        std::optional<fs::path> expected;
    };
    const std::string late = (dir / "late").string();
    const Case cases[] = {
        {"skips a plain file and a directory of that name",
         (dir / "plain").string() + ":" + (dir / "folder").string() + ":" + late, "tool",
         dir / "late/tool"},
        {"skips empty and relative entries", ":.:cwd:" + late, "tool", dir / "late/tool"},
        {"only relative entries find nothing", ".:cwd", "tool", std::nullopt},
        {"an absolute name stands as it is", "", (dir / "late/tool").string(), dir / "late/tool"},
        {"a relative name with a slash is refused", late, "cwd/tool", std::nullopt},
        {"an empty name finds nothing", late, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SearchPath::findProgram(c.name, {{"PATH", c.path}}), c.expected);
    }
    EXPECT_EQ(SearchPath::findProgram("tool", {}), std::nullopt) << "no PATH, no helper";
}

} // namespace
} // namespace vorlix
