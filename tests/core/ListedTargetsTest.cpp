#include "VorlixCore/system/ListedTargets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The Linux table (the build compiles ListedTargetsLinux.cpp on Linux only).
namespace vorlix {
namespace {

using K = ProcessPattern::Kind;

const std::string linuxLmStudio = "(^|/)(lm-studio|LM[- ]Studio[^ /]*) --run-as-service";

TEST(ListedTargets, LabelsNameTheirPatternAndDisplayName) {
    struct Case {
        std::string label;
        ProcessPattern pattern;
        std::string displayName;
    };
    const std::vector<Case> cases = {
        {"ollama", {K::exactName, "ollama"}, "Ollama"},
        {"mlx", {K::commandLine, "mlx_lm.server"}, "MLX LM Server"},
        {"lmstudio", {K::commandLine, linuxLmStudio}, "LM Studio"},
        {"llama-server", {K::exactName, "llama-server"}, "llama.cpp"},
        {"mlx_lm.server", {K::commandLine, "mlx_lm.server"}, "MLX LM Server"},
        {"lms", {K::commandLine, linuxLmStudio}, "LM Studio"},
        {"llama-cpp-server", {K::exactName, "llama-cpp-server"}, "llama.cpp"},
        {"custom.server", {K::commandLine, "custom.server"}, "custom.server"},
        {"vllm", {K::exactName, "vllm"}, "vllm"},
        {"Ollama", {K::exactName, "Ollama"}, "Ollama"},
        {"-x", {K::exactName, "-x"}, "-x"},
        {"", {K::exactName, ""}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ListedTargets::patternFor(c.label), c.pattern) << c.label;
        EXPECT_EQ(ListedTargets::displayName(c.label), c.displayName) << c.label;
    }
}

TEST(ListedTargets, OnlyTheFourListedLabelsAreKnown) {
    for (const char* label : {"ollama", "mlx", "lmstudio", "llama-server"}) {
        EXPECT_TRUE(ListedTargets::isKnown(label)) << label;
    }
    for (const char* label : {"lms", "mlx_lm.server", "llama-cpp-server", "Ollama", "", "x"}) {
        EXPECT_FALSE(ListedTargets::isKnown(label)) << label;
    }
}

ProcessInfo withCommandLine(std::string name, std::string commandLine) {
    ProcessInfo info;
    info.name = std::move(name);
    info.commandLine = std::move(commandLine);
    return info;
}

TEST(ListedTargets, LmStudioPatternFindsTheLinuxServiceModeOnly) {
    const ProcessMatcher matcher(ListedTargets::patternFor("lmstudio"));
    struct Case {
        const char* commandLine;
        bool matches;
    };
    for (const Case& c : {
             Case{"/tmp/.mount_LM-StuA1b2C3/lm-studio --run-as-service", true},
             Case{"/home/ada/squashfs-root/lm-studio --run-as-service", true},
             Case{"lm-studio --run-as-service", true},
             Case{"/home/ada/Apps/LM-Studio-0.3.5-x64.AppImage --run-as-service", true},
             Case{"/home/ada/LM Studio.AppImage --run-as-service", true},
             Case{"/tmp/.mount_LM-StuA1b2C3/lm-studio", false},
             Case{"/tmp/.mount_LM-StuA1b2C3/lm-studio --type=renderer --run-as-service", false},
             Case{"/home/ada/Apps/LM-Studio-0.3.5-x64.AppImage", false},
             Case{"grep lm-studio --run-as-service", false},
             Case{"/usr/bin/xlm-studio --run-as-service", false},
         }) {
        EXPECT_EQ(matcher.matches(withCommandLine("lm-studio", c.commandLine)), c.matches)
            << c.commandLine;
    }
}

} // namespace
} // namespace vorlix
