#include "vorlix/CommandSupport.hpp"

#include "vorlix/ease/Release.hpp"

namespace vorlix::checker::CommandSupport {

std::optional<StateLock> lock(const std::filesystem::path& dataHome, std::ostream& err) {
    Expected<StateLock> held = StateLock::acquire(dataHome);
    if (!held) {
        err << "vorlix: " << held.error() << "\n";
        return std::nullopt;
    }
    return std::move(held).value();
}

bool releaseAll(const std::filesystem::path& dataHome, std::chrono::system_clock::time_point now,
                std::ostream& out, std::ostream& err) {
    Release::Report report = Release::all(dataHome, now);
    // Only what runs again is "let continue"; a server given its speed back is told apart.
    if (report.continued > 0) {
        out << "Let " << report.continued
            << (report.continued == 1 ? " held process continue.\n"
                                      : " held processes continue.\n");
    }
    if (const int sped = report.released - report.continued; sped > 0) {
        out << "Gave " << sped
            << (sped == 1 ? " slowed process its speed back.\n"
                          : " slowed processes their speed back.\n");
    }
    for (const std::string& error : report.errors) {
        err << "vorlix: " << error << "\n";
    }
    // A priority that could not be given back leaves the process running, only slower: it is
    // told, and the heat state keeps saying it is slowed, but every hold has been let go.
    for (const std::string& note : report.notes) {
        err << "vorlix: " << note << "\n";
    }
    return report.errors.empty();
}

} // namespace vorlix::checker::CommandSupport
