#include "vorlix/ease/Quarantine.hpp"

#include "vorlix/CommandSupport.hpp"

namespace vorlix::checker::Quarantine {

int acknowledge(const std::filesystem::path& dataHome, const std::string& id, std::ostream& out,
                std::ostream& err) {
    std::optional<StateLock> lock = CommandSupport::lock(dataHome, err);
    if (!lock) {
        return 1;
    }
    // The file's own object, not the app's record of it: keys the app does not read (the
    // check's history) must survive an acknowledgement.
    StateStore::LoadedObject loaded =
        StateStore::loadObject(StateStore::stateDirectory(dataHome) / "heat-state.json");
    int marked = 0;
    if (loaded.object) {
        auto list = loaded.object->find("quarantined");
        if (list != loaded.object->end() && list->is_array()) {
            for (nlohmann::json& entry : *list) {
                auto entryId = entry.is_object() ? entry.find("id") : entry.end();
                if (entry.is_object() && entryId != entry.end() && entryId->is_string() &&
                    entryId->get_ref<const std::string&>() == id) {
                    entry["acknowledged"] = true;
                    ++marked;
                }
            }
        }
    }
    if (marked == 0) {
        err << "vorlix: No set-aside entry has the id \"" << id << "\"";
        if (loaded.movedAside) {
            err << " (the heat-state file was unreadable and is now " << loaded.movedAside->string()
                << ")";
        }
        err << ".\n";
        return 1;
    }
    if (Expected<void> saved = StateStore::saveObject(dataHome, "heat-state.json", *loaded.object);
        !saved) {
        err << "vorlix: " << saved.error() << "\n";
        return 1;
    }
    out << "Acknowledged the set-aside entry \"" << id << "\".\n";
    return 0;
}

} // namespace vorlix::checker::Quarantine
