#pragma once

#include "VorlixCore/text/L10n.hpp"

#include <optional>

namespace vorlix::testing {

// Fixes the lookup language for one test and restores the previous setting afterwards.
class ScopedTestingLanguage {
public:
    explicit ScopedTestingLanguage(std::optional<AppLanguage> language)
        : previous_(L10n::testingLanguage) {
        L10n::testingLanguage = language;
    }
    ~ScopedTestingLanguage() { L10n::testingLanguage = previous_; }
    ScopedTestingLanguage(const ScopedTestingLanguage&) = delete;
    ScopedTestingLanguage& operator=(const ScopedTestingLanguage&) = delete;

private:
    std::optional<AppLanguage> previous_;
};

} // namespace vorlix::testing
