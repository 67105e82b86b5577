#pragma once

#include <string_view>

// What the service manager (or the kernel) answers to a question the easing asks: yes, no, or
// unknown when it could not be asked or did not answer in time. Unknown is never read as either:
// a unit whose freezer state is unknown is still held, and the question is asked again next step.
namespace vorlix::checker {

enum class Answer { yes, no, unknown };

constexpr std::string_view toString(Answer answer) {
    switch (answer) {
    case Answer::yes:
        return "yes";
    case Answer::no:
        return "no";
    case Answer::unknown:
        return "unknown";
    }
    return "unknown";
}

} // namespace vorlix::checker
