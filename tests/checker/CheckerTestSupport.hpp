#pragma once

// A fresh home, data home and unit directory per test, a context that points the checker at
// them (with the recording systemctl), and running the command line in-process or as the
// built program.

#include "VorlixCore/system/AgentLabel.hpp"
#include "VorlixCore/system/Subprocess.hpp"
#include "support/TestSupport.hpp"
#include "vorlix/Cli.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace vorlix::checker::testing {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class CheckerTest : public ::testing::Test {
protected:
    fs::path home() const { return dir_ / "home"; }
    fs::path dataHome() const { return dir_ / "data"; }
    fs::path stateFile(std::string_view name) const { return dataHome() / "state" / name; }
    fs::path unitDirectory() const { return home() / ".config" / "systemd" / "user"; }
    fs::path serviceFile() const {
        return unitDirectory() / (std::string(AgentLabel) + ".service");
    }
    fs::path timerFile() const { return unitDirectory() / (std::string(AgentLabel) + ".timer"); }
    fs::path systemctlLog() const { return dir_ / "systemctl.log"; }
    fs::path fakeBin() const { return dir_ / "bin"; }

    // The context of a user whose home and data home are in the test directory, with the
    // recording systemctl and a fixed clock.
    Context context() const {
        Context context;
        context.environment = {
            {"HOME", home().string()},
            {"VORLIX_HOME", dataHome().string()},
            // The test's own bin first, so a test can put a tar of its own in front.
            {"PATH", fakeBin().string() + ":/usr/bin:/bin"},
            {"VORLIX_SYSTEMCTL", VORLIX_FAKE_SYSTEMCTL},
            {"FAKE_SYSTEMCTL_LOG", systemctlLog().string()},
        };
        context.home = home();
        context.program = "/opt/vorlix/bin/vorlix";
        context.now = [] { return now; };
        context.systemctlTimeout = std::chrono::seconds(20);
        context.tarTimeout = std::chrono::seconds(60);
        return context;
    }

    Outcome cli(const std::vector<std::string>& arguments) const {
        return cli(arguments, context());
    }
    static Outcome cli(const std::vector<std::string>& arguments, const Context& context) {
        std::ostringstream out;
        std::ostringstream err;
        Outcome outcome;
        outcome.status = Cli::run(arguments, context, out, err);
        outcome.out = out.str();
        outcome.err = err.str();
        return outcome;
    }

    // Every systemctl run so far, one "--user ..." line each.
    std::vector<std::string> systemctlRuns() const {
        std::vector<std::string> runs;
        std::istringstream in(vorlix::testing::readFileText(systemctlLog()));
        for (std::string line; std::getline(in, line);) {
            runs.push_back(line);
        }
        return runs;
    }

    // An executable shell script in the test's bin directory.
    void script(std::string_view name, std::string_view body) const {
        const fs::path file = fakeBin() / name;
        vorlix::testing::writeFile(file, "#!/bin/sh\n" + std::string(body) + "\n");
        fs::permissions(file, fs::perms(0755));
    }

    // A context whose systemctl stand-in, when it stops the agent's service, runs the real
    // checker's `release` as the unit's ExecStopPost does, and logs "agent released: STATUS".
    Context withAgentStopThatReleases() const {
        script("stopping-systemctl",
               "printf '%s\\n' \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n"
               "case \"$*\" in *\"stop \"*.service)\n"
               "    \"$VORLIX_PROGRAM\" release >/dev/null 2>&1\n"
               "    echo \"agent released: $?\" >> \"$FAKE_SYSTEMCTL_LOG\" ;;\n"
               "esac\n");
        Context ctx = context();
        ctx.environment["VORLIX_SYSTEMCTL"] = (fakeBin() / "stopping-systemctl").string();
        ctx.environment["VORLIX_PROGRAM"] = VORLIX_CHECKER_PROGRAM;
        return ctx;
    }

    void SetUp() override {
        fs::create_directories(home());
        fs::create_directories(fakeBin());
    }

    // 2025-03-14T09:41:07.250Z.
    static inline const std::chrono::system_clock::time_point now =
        std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + std::chrono::hours{9} +
        std::chrono::minutes{41} + std::chrono::seconds{7} + std::chrono::milliseconds{250};

    vorlix::testing::TempDir dir_;
};

} // namespace vorlix::checker::testing
