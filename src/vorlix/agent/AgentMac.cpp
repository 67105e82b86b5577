/*
 * Installs and removes the background job by writing its property list and driving launchctl. Both
 * directions derive the same file path and label, so removal needs no stored record of the
 * installation. Installing writes the file before asking launchctl to load it; removing unloads
 * the job before deleting the file. A failure returns 1 with its reason on `err`.
 */
#include "vorlix/agent/Agent.hpp"

#include "VorlixCore/system/AgentLabel.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "VorlixCore/text/Markup.hpp"
#include "vorlix/StateStore.hpp"

#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

// The agent is a launchd property list in ~/Library/LaunchAgents that runs `vorlix check` every
// 60 seconds, loaded into the user's GUI domain with launchctl.
namespace vorlix::checker::Agent {
namespace {

namespace fs = std::filesystem;

const std::string launchctl = "/bin/launchctl";

// Both paths are escaped because a bare `&` or `<` in a directory name would break the XML. Each
// argument is its own array element, so spaces in the program path need no quoting.
std::string plistText(const fs::path& program, const fs::path& dataHome, bool observeOnly) {
    std::string arguments = "    <string>" + Markup::escaped(program.string()) +
                            "</string>\n    <string>check</string>\n";
    if (observeOnly) {
        arguments += "    <string>--dry-run</string>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "  <key>Label</key>\n  <string>" +
           std::string(AgentLabel) +
           "</string>\n"
           "  <key>ProgramArguments</key>\n  <array>\n" +
           arguments +
           "  </array>\n"
           "  <key>EnvironmentVariables</key>\n  <dict>\n"
           "    <key>VORLIX_HOME</key>\n    <string>" +
           Markup::escaped(dataHome.string()) +
           "</string>\n  </dict>\n"
           "  <key>StartInterval</key>\n  <integer>60</integer>\n"
           "  <key>RunAtLoad</key>\n  <true/>\n"
           "</dict>\n</plist>\n";
}

// User id 501 gives `gui/501`. Bootstrap takes that alone, while bootout needs `/` and the label
// after it.
std::string domain() {
    return "gui/" + std::to_string(::getuid());
}

bool runLaunchctl(const Context& context, const std::vector<std::string>& arguments) {
    Subprocess::Options options;
    options.captureOutput = false;
    options.timeout = context.systemctlTimeout;
    return Subprocess::run(launchctl, arguments, options).succeeded();
}

} // namespace

int install(const Context& context, const fs::path& dataHome, bool observeOnly, std::ostream& out,
            std::ostream& err) {
    const fs::path directory =
        InstallLayout::launchAgentsDirectory(context.environment, context.home);
    // Checked before anything is written: an empty directory would turn the file name into a path
    // relative to the working directory.
    if (directory.empty() || context.program.empty()) {
        err << "vorlix: Cannot install the background checks: no home directory or no path of "
               "this program.\n";
        return 1;
    }
    const fs::path file = directory / InstallLayout::agentFileName();
    std::error_code error;
    fs::create_directories(directory, error);
    // The data directory is made absolute here because launchd does not run the job from the
    // caller's working directory: `data` given in `/tmp/x` is stored as `/tmp/x/data`.
    if (Expected<void> written = StateStore::writeAtomically(
            file, plistText(context.program, fs::absolute(dataHome), observeOnly));
        !written) {
        err << "vorlix: " << written.error() << "\n";
        return 1;
    }
    // A loaded agent keeps its old arguments until it is booted out and bootstrapped again.
    runLaunchctl(context, {"bootout", domain() + "/" + std::string(AgentLabel)});
    // Unlike the bootout, whose failure is ignored because a first install has nothing loaded,
    // this result decides the outcome.
    if (!runLaunchctl(context, {"bootstrap", domain(), file.string()})) {
        // A list left behind would be loaded at the next login, although this install reported
        // failure.
        fs::remove(file, error);
        err << "vorlix: Cannot install the background checks: launchctl bootstrap failed.\n";
        return 1;
    }
    out << "Background checks installed: " << file.string() << ".\n";
    return 0;
}

int remove(const Context& context, bool strict, std::ostream& out, std::ostream& err) {
    const fs::path directory =
        InstallLayout::launchAgentsDirectory(context.environment, context.home);
    const fs::path file = directory / InstallLayout::agentFileName();
    std::error_code error;
    // A missing file counts as success, so removing twice is harmless; launchctl is not called
    // then.
    if (directory.empty() || !fs::exists(file, error)) {
        out << "No background agent is installed.\n";
        return 0;
    }
    // The result is only kept for later, so the file is deleted even when bootout fails.
    bool told = runLaunchctl(context, {"bootout", domain() + "/" + std::string(AgentLabel)});
    fs::remove(file, error);
    // A file that is already gone sets no error in `fs::remove`.
    if (error) {
        err << "vorlix: Cannot remove " << file.string() << ": " << error.message() << ".\n";
        return 1;
    }
    // Without `strict`, a failed bootout still ends in success once the file is deleted.
    if (!told && strict) {
        err << "vorlix: The agent's file is removed, but launchctl could not boot it out.\n";
        return 1;
    }
    out << "Background checks removed.\n";
    return 0;
}

// Refuses the systemd-only options before touching disk or launchctl.
int install(const Context& context, const fs::path& dataHome, const InstallOptions& options,
            std::ostream& out, std::ostream& err) {
    if (options.textfile || options.listen) {
        err << "vorlix: Cannot install the background checks: the textfile and the listening "
               "unit are made for systemd user services.\n";
        return 1;
    }
    return install(context, dataHome, options.observeOnly, out, err);
}

} // namespace vorlix::checker::Agent
