#include "VorlixCore/system/ListedTargets.hpp"

#include <algorithm>
#include <new>
#include <vector>

namespace vorlix::ListedTargets {
namespace {

enum class Form { exactName, commandLine, lmStudioService };

struct LabelInfo {
    std::string_view label;
    std::string_view displayName;
    Form form;
    std::string_view text;
};

constexpr std::array<LabelInfo, 7> namedLabels = {{
    {"ollama", "Ollama", Form::exactName, "ollama"},
    {"mlx", "MLX LM Server", Form::commandLine, "mlx_lm.server"},
    {"lmstudio", "LM Studio", Form::lmStudioService, {}},
    {"llama-server", "llama.cpp", Form::exactName, "llama-server"},
    {"mlx_lm.server", "MLX LM Server", Form::commandLine, "mlx_lm.server"},
    {"lms", "LM Studio", Form::lmStudioService, {}},
    {"llama-cpp-server", "llama.cpp", Form::exactName, "llama-cpp-server"},
}};

const LabelInfo* findLabel(std::string_view label) noexcept {
    const auto found = std::find_if(namedLabels.begin(), namedLabels.end(),
                                    [&](const LabelInfo& info) { return info.label == label; });
    return found == namedLabels.end() ? nullptr : &*found;
}

} // namespace

bool isKnown(std::string_view label) noexcept {
    return std::find(knownLabels.begin(), knownLabels.end(), label) != knownLabels.end();
}

ProcessPattern patternFor(std::string_view label) {
    if (const LabelInfo* info = findLabel(label)) {
        switch (info->form) {
        case Form::exactName:
            return {ProcessPattern::Kind::exactName, std::string(info->text)};
        case Form::commandLine:
            return {ProcessPattern::Kind::commandLine, std::string(info->text)};
        case Form::lmStudioService:
            return {ProcessPattern::Kind::commandLine, std::string(lmStudioServicePattern())};
        }
    }
    // A label the table does not know comes from the checker's file: one with a "." reads as a
    // module or script ("custom.server") and is looked for in command lines.
    const bool looksLikeModule = label.find('.') != std::string_view::npos;
    return {looksLikeModule ? ProcessPattern::Kind::commandLine : ProcessPattern::Kind::exactName,
            std::string(label)};
}

namespace {

std::string_view baseName(std::string_view path) noexcept {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The command line's words (split at spaces; a program path with spaces is rare for these
// servers and then only costs a match).
std::vector<std::string_view> wordsOf(std::string_view line, std::size_t most) {
    std::vector<std::string_view> words;
    while (!line.empty() && words.size() < most) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find(' '), line.size());
        words.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return words;
}

bool isPython(std::string_view program) noexcept {
    const std::string_view name = baseName(program);
    return name.starts_with("python") &&
           name.find_first_not_of("0123456789.", 6) == std::string_view::npos;
}

// `ollama serve`, `ollama runner ...`, or the runner program of older releases. The program must
// be the first word: `vim ollama`, `ollama run llama3` and `ollama pull` are not servers.
bool isOllamaServer(const std::vector<std::string_view>& words) noexcept {
    if (words.empty()) {
        return false;
    }
    const std::string_view program = baseName(words[0]);
    if (program == "ollama_llama_server") {
        return true;
    }
    return program == "ollama" && words.size() >= 2 &&
           (words[1] == "serve" || words[1] == "runner");
}

bool isLlamaServer(const std::vector<std::string_view>& words) noexcept {
    if (words.empty()) {
        return false;
    }
    const std::string_view program = baseName(words[0]);
    return program == "llama-server" || program == "llama-cpp-server";
}

// `mlx_lm.server ...` (the installed entry point, also as a script given to python), or
// `python -m mlx_lm.server` / `python -m mlx_lm server`; interpreter options before -m are
// allowed. An editor on mlx_lm.server is not a python.
bool isMlxServer(const std::vector<std::string_view>& words) noexcept {
    if (words.empty()) {
        return false;
    }
    if (baseName(words[0]) == "mlx_lm.server") {
        return true;
    }
    if (!isPython(words[0])) {
        return false;
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (word == "-m") {
            if (i + 1 >= words.size()) {
                return false;
            }
            const std::string_view module = words[i + 1];
            return module == "mlx_lm.server" ||
                   (module == "mlx_lm" && i + 2 < words.size() && words[i + 2] == "server");
        }
        if (!word.starts_with("-")) {
            // The script python runs.
            return baseName(word) == "mlx_lm.server";
        }
    }
    return false;
}

} // namespace

ServingMatcher::ServingMatcher(std::string_view label) : label_(label) {
    const LabelInfo* info = findLabel(label);
    if (info == nullptr || info->form == Form::lmStudioService) {
        pattern_.emplace(patternFor(label));
    }
}

bool ServingMatcher::matches(const ProcessInfo& process) const noexcept {
    if (pattern_) {
        return pattern_->matches(process);
    }
    try {
        const std::vector<std::string_view> words = wordsOf(process.commandLine, 8);
        const std::string_view family = findLabel(label_)->text;
        if (family == "ollama") {
            return isOllamaServer(words);
        }
        if (family == "mlx_lm.server") {
            return isMlxServer(words);
        }
        return isLlamaServer(words);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::string displayName(std::string_view label) {
    if (const LabelInfo* info = findLabel(label)) {
        return std::string(info->displayName);
    }
    return std::string(label);
}

} // namespace vorlix::ListedTargets
