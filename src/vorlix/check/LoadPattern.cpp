/*
 * Sorts a run of load samples by its length, then its range, then how often it changes direction.
 */
#include "vorlix/check/LoadPattern.hpp"

#include "vorlix/check/Thresholds.hpp"

#include <algorithm>

namespace vorlix::checker::LoadPattern {

SpectrumClass classify(const std::vector<double>& loadPerCore) {
    namespace T = Thresholds;
    if (loadPerCore.size() < T::minPatternSamples) {
        return SpectrumClass::insufficient;
    }
    const auto [low, high] = std::minmax_element(loadPerCore.begin(), loadPerCore.end());
    if (*high - *low < T::flatRangePerCore) {
        return SpectrumClass::flat;
    }
    int turns = 0;
    int direction = 0;
    for (std::size_t i = 1; i < loadPerCore.size(); ++i) {
        const double step = loadPerCore[i] - loadPerCore[i - 1];
        // A small step leaves the direction alone, so up, still, down counts as one turn.
        if (step > -T::patternStepPerCore && step < T::patternStepPerCore) {
            continue;
        }
        const int now = step > 0 ? 1 : -1;
        // Direction 0 means no step has counted yet, so the first one is not a turn.
        if (direction != 0 && now != direction) {
            ++turns;
        }
        direction = now;
    }
    return turns >= T::loopTurns ? SpectrumClass::loop : SpectrumClass::trend;
}

} // namespace vorlix::checker::LoadPattern
