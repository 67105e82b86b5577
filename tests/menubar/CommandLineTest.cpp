// The program's own command line: --help and --version answer on a terminal without a desktop,
// as command-line programs do; anything else still needs the desktop session and says so.

#include "VorlixCore/system/Subprocess.hpp"
#include "VorlixMenuBar/Desktop/GraphicalSession.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlix {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CommandLine, HelpAndVersionAnswerWithoutADisplay) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: vorlix-menubar [--help] [--version]"},
        {{"-h"}, 0, "Usage: vorlix-menubar [--help] [--version]"},
        {{"--version"}, 0, "vorlix-menubar " VORLIX_VERSION "\n"},
        // Whatever comes before, the answer is the same.
        {{"-platform", "xcb", "--version"}, 0, "vorlix-menubar " VORLIX_VERSION "\n"},
        {{}, 1, GraphicalSession::missingMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.back());
        Subprocess::Options options;
        // No DISPLAY, no WAYLAND_DISPLAY, no QT_QPA_PLATFORM: a terminal outside any desktop.
        options.environment = Subprocess::Environment{{"PATH", "/usr/bin:/bin"}};
        options.capturedStream = Subprocess::Options::Stream::both;
        options.timeout = std::chrono::seconds(20);
        const Subprocess::Result result =
            Subprocess::run(VORLIX_MENUBAR_PROGRAM, c.arguments, options);
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitStatus, std::optional<int>(c.status)) << result.output;
        EXPECT_THAT(result.output, HasSubstr(c.says));
        if (c.status == 0) {
            EXPECT_THAT(result.output, ::testing::Not(HasSubstr("graphical desktop session")));
        }
    }
}

} // namespace
} // namespace vorlix
