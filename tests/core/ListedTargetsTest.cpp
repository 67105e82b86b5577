/*
 * Checks how a label becomes a process pattern and a display name, which labels count as known,
 * and which processes are accepted as a running server. Process records are made from just a name
 * and a command line, so no real process is looked at. They go either to a matcher built from one
 * pattern or to a serving matcher built from a label, which also has to tell a server from a
 * client command of the same program.
 */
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
    // Several labels may share a pattern, as "mlx" and "mlx_lm.server" do. A label without an
    // entry of its own becomes its own pattern and display name with its case kept. In these rows
    // "custom.server" is looked up in the command line and "vllm" by exact name.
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

// Being known is narrower than having a special pattern: "lms" maps to the LM Studio pattern above
// and is still not known. Case counts too, so "Ollama" is refused.
TEST(ListedTargets, OnlyTheFourListedLabelsAreKnown) {
    for (const char* label : {"ollama", "mlx", "lmstudio", "llama-server"}) {
        EXPECT_TRUE(ListedTargets::isKnown(label)) << label;
    }
    for (const char* label : {"lms", "mlx_lm.server", "llama-cpp-server", "Ollama", "", "x"}) {
        EXPECT_FALSE(ListedTargets::isKnown(label)) << label;
    }
}

// Sets the two fields the matchers are tested on and leaves the others at their defaults.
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
    // The process name is "lm-studio" in every row, so only the command line can decide. The
    // renderer row fails because an argument stands before the flag, the grep row because a space
    // precedes the name, and "xlm-studio" because a letter does.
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

// Only the processes that serve are eased: the client, the download and the editor that carry a
// server's name are not the server.
TEST(ListedTargets, OnlyTheServingFormOfEachServerIsAServer) {
    struct Case {
        const char* label;
        const char* name;
        const char* commandLine;
        bool serving;
    };
    // The name can be shorter than the program: "ollama_llama_se" is the 15 characters Linux keeps
    // of "ollama_llama_server". Finding the right words is not enough either, since "bash -c
    // ollama serve" contains a serving command but the program run is bash. For mlx both "-m
    // mlx_lm.server" and "-m mlx_lm server" serve, also with another option such as -u before
    // them.
    const Case cases[] = {
        {"ollama", "ollama", "/usr/local/bin/ollama serve", true},
        {"ollama", "ollama", "ollama serve", true},
        {"ollama", "ollama",
         "/usr/local/bin/ollama runner --model /usr/share/ollama/.ollama/models/blobs/sha256-1 "
         "--ctx-size 8192 --port 40231",
         true},
        {"ollama", "ollama_llama_se",
         "/tmp/ollama123/runners/cpu_avx2/ollama_llama_server --model /m --port 1", true},
        {"ollama", "ollama", "ollama run llama3", false},
        {"ollama", "ollama", "/usr/local/bin/ollama pull llama3", false},
        {"ollama", "ollama", "ollama ps", false},
        {"ollama", "ollama", "ollama", false},
        {"ollama", "vim", "vim ollama", false},
        {"ollama", "less", "less /var/log/ollama serve", false},
        {"ollama", "bash", "bash -c ollama serve", false},
        {"llama-server", "llama-server", "/opt/llama.cpp/build/bin/llama-server -m m.gguf", true},
        {"llama-server", "llama-server", "llama-server", true},
        {"llama-server", "nano", "nano llama-server.log", false},
        {"llama-server", "llama-cli", "llama-cli -m m.gguf -p hi", false},
        {"llama-cpp-server", "llama-cpp-serv", "/usr/bin/llama-cpp-server --port 8080", true},
        {"mlx", "python3.11", "/usr/bin/python3.11 -m mlx_lm.server --model m", true},
        {"mlx", "python3", "python3 -u -m mlx_lm server --model m", true},
        {"mlx", "mlx_lm.server", "/home/ada/.venv/bin/python /home/ada/.venv/bin/mlx_lm.server",
         true},
        {"mlx", "mlx_lm.server", "/home/ada/.venv/bin/mlx_lm.server --port 8080", true},
        {"mlx", "python3", "python3 -m mlx_lm.generate --prompt hi", false},
        {"mlx", "vim", "vim mlx_lm.server", false},
        {"mlx", "python3", "python3 notes_about_mlx_lm.server.py", false},
        {"lmstudio", "lm-studio", "/tmp/.mount_LM-StuA1b2C3/lm-studio --run-as-service", true},
        {"lmstudio", "lm-studio", "/tmp/.mount_LM-StuA1b2C3/lm-studio", false},
        {"lmstudio", "lms", "lms server start", false},
    };
    for (const Case& c : cases) {
        const ListedTargets::ServingMatcher matcher(c.label);
        EXPECT_EQ(matcher.matches(withCommandLine(c.name, c.commandLine)), c.serving)
            << c.label << ": " << c.commandLine;
        // The matcher still reports the label it was built from, not the pattern derived from it.
        EXPECT_EQ(matcher.label(), c.label);
    }
}

} // namespace
} // namespace vorlix
