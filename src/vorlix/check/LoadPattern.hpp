#pragma once

#include "VorlixCore/text/Vocabulary.hpp"

#include <vector>

// The pattern of the recent load, from the load per core of the last checks (oldest first).
namespace vorlix::checker::LoadPattern {

// Fewer than five samples: insufficient. The load moved by less than a quarter of the machine:
// flat. It rose and fell and rose again (two or more changes of direction, steps smaller than a
// twentieth of the machine ignored): loop. Otherwise it moved mostly one way: trend.
SpectrumClass classify(const std::vector<double>& loadPerCore);

} // namespace vorlix::checker::LoadPattern
