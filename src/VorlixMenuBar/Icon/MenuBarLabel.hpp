#pragma once

// The label's words are worked out in the core, where the status-bar feed takes them too.
#include "VorlixCore/text/MenuBarLabelWords.hpp"
