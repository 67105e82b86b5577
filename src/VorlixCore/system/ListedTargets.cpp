#include "VorlixCore/system/ListedTargets.hpp"

#include <algorithm>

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

std::string displayName(std::string_view label) {
    if (const LabelInfo* info = findLabel(label)) {
        return std::string(info->displayName);
    }
    return std::string(label);
}

} // namespace vorlix::ListedTargets
