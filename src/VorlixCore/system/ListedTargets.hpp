#pragma once

#include "VorlixCore/system/ProcessTable.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

// The local AI servers that both programs know by label: the checker eases them and writes their
// labels into its paused entries, the app lists them. The label is the shared vocabulary.
namespace vorlix::ListedTargets {

inline constexpr std::array<std::string_view, 4> knownLabels = {"ollama", "mlx", "lmstudio",
                                                                "llama-server"};

bool isKnown(std::string_view label) noexcept;

// How the label's processes are found: the known labels and their aliases ("mlx_lm.server",
// "lms", "llama-cpp-server") by their table; any other label with a "." by command line, the
// rest by exact name. The "lmstudio" pattern is the platform's form of that server's service
// mode (ListedTargetsLinux.cpp / ListedTargetsMac.cpp).
ProcessPattern patternFor(std::string_view label);

// The extended regular expression over a command line that finds LM Studio's headless service
// on this platform (the "lmstudio" and "lms" labels).
std::string_view lmStudioServicePattern() noexcept;

// "Ollama", "MLX LM Server", "LM Studio", "llama.cpp"; any other label as it is.
std::string displayName(std::string_view label);

// The serving form of a listed server: the processes that do the server's work and may be eased,
// told apart from a client, a download or an editor that carry the same name. Ollama's
// `ollama serve` and its runners (`ollama runner ...`, the older `ollama_llama_server`);
// llama.cpp's `llama-server` (and `llama-cpp-server`); the MLX LM server, `mlx_lm.server` run
// as a program or with `python -m`; LM Studio's service mode. A label the table does not know
// is matched by its pattern (patternFor). Whether a process is a terminal's foreground job is a
// separate question (ProcessInfo::isTerminalForegroundJob).
class ServingMatcher {
public:
    explicit ServingMatcher(std::string_view label);

    bool matches(const ProcessInfo& process) const noexcept;
    const std::string& label() const noexcept { return label_; }

private:
    std::string label_;
    // For LM Studio and unknown labels: the command-line or name pattern.
    std::optional<ProcessMatcher> pattern_;
};

} // namespace vorlix::ListedTargets
