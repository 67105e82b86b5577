/*
 * Checks that Unix signals arrive as ordinary calls on the Qt event loop, and that a start can
 * tell whether it has a display. The signal tests raise real signals in this process, so a bridge
 * must be installed before each `raise`, and the loop must turn before an effect is visible. The
 * session check works on a map passed in through a lookup.
 */
#include "VorlixMenuBar/Desktop/QuitOnSignal.hpp"
#include "VorlixMenuBar/Desktop/GraphicalSession.hpp"

#include <QCoreApplication>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorlix {
namespace {

TEST(QuitOnSignal, SignalsBecomeACallOnTheEventLoop) {
    std::vector<int> received;
    struct sigaction before {};
    // A null new action only queries, so the handling in force is recorded without being changed.
    sigaction(SIGTERM, nullptr, &before);
    {
        // The inner scope ends the bridge's life before the handling is read again below.
        QuitOnSignal bridge({SIGINT, SIGTERM}, [&](int signal) { received.push_back(signal); });
        ASSERT_TRUE(bridge.installed());
        // `raise` returns after the handler has run in this thread, so the empty list checked next
        // shows that the handler itself made no call.
        ASSERT_EQ(::raise(SIGTERM), 0);
        // The handler only wrote to the pipe; the call comes from the loop.
        EXPECT_TRUE(received.empty());
        EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() == 1; }, 5000));
        ASSERT_EQ(::raise(SIGINT), 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() == 2; }, 5000));
        EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
    }
    // The previous handling is back once the bridge is gone.
    struct sigaction after {};
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(QuitOnSignal, ByDefaultEndsTheEventLoop) {
    QuitOnSignal bridge;
    ASSERT_TRUE(bridge.installed());
    // A zero timer fires once the loop is turning, so the signal arrives inside `exec()`, where a
    // quit has something to end.
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    // A safety net that ends the loop with another code if the signal did nothing.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

TEST(GraphicalSession, NeedsADisplayOrAHeadlessPlatform) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        bool available;
    };
    // The first entry of the platform list decides: "minimal;xcb" passes, "wayland;offscreen" does
    // not. Options after a colon are ignored, and the name must match whole, so "offscreenish"
    // fails. Empty display variables count as unset.
    const std::vector<Case> cases = {
        {{}, false},
        {{{"DISPLAY", ":0"}}, true},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, true},
        {{{"QT_QPA_PLATFORM", "minimal"}}, true},
        {{{"QT_QPA_PLATFORM", "offscreen:fontengine=freetype"}}, true},
        {{{"QT_QPA_PLATFORM", "minimal;xcb"}}, true},
        // Platforms that need a display do not help without one.
        {{{"QT_QPA_PLATFORM", "xcb"}}, false},
        {{{"QT_QPA_PLATFORM", "wayland;offscreen"}}, false},
        {{{"QT_QPA_PLATFORM", "offscreenish"}}, false},
    };
    for (const Case& c : cases) {
        const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
            const auto found = c.env.find(std::string(name));
            return found == c.env.end() ? std::nullopt : std::optional(found->second);
        };
        // Rows have no name, so the environment itself identifies the failing one.
        std::string described;
        for (const auto& [name, value] : c.env) {
            described += name + "=" + value + " ";
        }
        EXPECT_EQ(GraphicalSession::available(lookup), c.available) << described;
    }
}

} // namespace
} // namespace vorlix
