#include "vorlix/Protection.hpp"

#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/text/RelativeTime.hpp"
#include "vorlix/CommandSupport.hpp"

namespace vorlix::checker::Protection {
namespace {

constexpr std::string_view managedFile = "managed.json";

// Rewrites the switch, keeping any other key a newer checker may have put beside it.
bool writeSwitch(const std::filesystem::path& dataHome,
                 const std::optional<std::string>& disabledAt, std::ostream& err) {
    StateStore::LoadedObject loaded =
        StateStore::loadObject(StateStore::stateDirectory(dataHome) / managedFile);
    nlohmann::json object = loaded.object.value_or(nlohmann::json::object());
    object.erase("disabledAt");
    object.update(ProtectionFiles::managedJson(disabledAt));
    if (Expected<void> saved = StateStore::saveObject(dataHome, managedFile, object); !saved) {
        err << "vorlix: " << saved.error() << "\n";
        return false;
    }
    return true;
}

} // namespace

int enable(const Context&, const std::filesystem::path& dataHome, std::ostream& out,
           std::ostream& err) {
    std::optional<StateLock> lock = CommandSupport::lock(dataHome, err);
    if (!lock || !writeSwitch(dataHome, std::nullopt, err)) {
        return 1;
    }
    out << "Protection is on.\n";
    return 0;
}

int disable(const Context& context, const std::filesystem::path& dataHome, std::ostream& out,
            std::ostream& err) {
    std::optional<StateLock> lock = CommandSupport::lock(dataHome, err);
    if (!lock) {
        return 1;
    }
    // Off even when a process could not be let go: the user asked for it, and the sentence on
    // err names what is still held.
    bool released = CommandSupport::releaseAll(dataHome, context.now(), out, err);
    if (!writeSwitch(dataHome, RelativeTime::formatISO(context.now()), err)) {
        return 1;
    }
    out << "Protection is off: no easing, even under overload.\n";
    return released ? 0 : 1;
}

int release(const Context& context, const std::filesystem::path& dataHome, std::ostream& out,
            std::ostream& err) {
    // Without a state directory nothing is held, and taking the lock would make one.
    std::error_code error;
    if (!std::filesystem::exists(StateStore::stateDirectory(dataHome), error)) {
        return 0;
    }
    std::optional<StateLock> lock = CommandSupport::lock(dataHome, err);
    if (!lock) {
        return 1;
    }
    return CommandSupport::releaseAll(dataHome, context.now(), out, err) ? 0 : 1;
}

} // namespace vorlix::checker::Protection
