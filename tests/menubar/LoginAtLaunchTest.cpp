/*
 * Checks the Open at Login switch at two levels. The first part drives LoginAtLaunch against a
 * scripted service that counts requests, to see when it asks, what it logs on failure and that the
 * first-launch default is tried once. The second part runs the XDG service on real files in a
 * temporary directory: registering writes a desktop entry, unregistering removes it, and the
 * status is worked out from the entry and the program it names. A few tests join the two, since a
 * failure described by the service has to reach the system log.
 */
#include "VorlixMenuBar/Housekeeping/LoginAtLaunch.hpp"

#include "VorlixMenuBar/Desktop/SystemLog.hpp"
#include "VorlixMenuBar/Housekeeping/LoginItemService.hpp"

#include "VorlixCore/system/Subprocess.hpp"

#include "support/CapturedSyslog.hpp"
#include "support/TestSupport.hpp"

#include <QSettings>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorlix {
namespace {

using testing::CapturedSyslog;
using testing::readFileText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// Counts the requests and answers them as scripted; a successful request changes the status
// as the real service would.
class FakeLoginItemService : public LoginItemService {
public:
    explicit FakeLoginItemService(LoginItemStatus status) : current(status) {}

    LoginItemStatus status() const override { return current; }
    std::optional<std::string> registerApp() override {
        ++registers;
        // A scripted failure leaves the status as it was, so a later isEnabled shows that nothing
        // happened. The attempt is counted either way.
        if (!failure) {
            current = LoginItemStatus::enabled;
        }
        return failure;
    }
    std::optional<std::string> unregisterApp() override {
        ++unregisters;
        if (!failure) {
            current = LoginItemStatus::notRegistered;
        }
        return failure;
    }

    // Public, as are the counters, so that a test can script and read the service directly.
    LoginItemStatus current;
    // Empty means that requests succeed; a text makes both kinds of request fail with it until it
    // is cleared.
    std::optional<std::string> failure;
    int registers = 0;
    int unregisters = 0;
};

// --- setEnabled ---------------------------------------------------------------------------

TEST(LoginAtLaunchSetEnabled, AsksTheServiceOnlyWhenTheStateMustChange) {
    struct Case {
        LoginItemStatus status;
        bool enable;
        int registers;
        int unregisters;
    };
    // Waiting for approval and not found both count as "not on" when turning on, so a request is
    // made. When turning off they still count as something to remove: just notRegistered is left
    // alone. The two rows without a request are those where the state is already the wanted one.
    const std::vector<Case> cases = {
        {LoginItemStatus::notRegistered, true, 1, 0},     {LoginItemStatus::enabled, true, 0, 0},
        {LoginItemStatus::requiresApproval, true, 1, 0},  {LoginItemStatus::notFound, true, 1, 0},
        {LoginItemStatus::notRegistered, false, 0, 0},    {LoginItemStatus::enabled, false, 0, 1},
        {LoginItemStatus::requiresApproval, false, 0, 1}, {LoginItemStatus::notFound, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(toString(c.status)) + (c.enable ? " on" : " off"));
        FakeLoginItemService service(c.status);
        EXPECT_TRUE(LoginAtLaunch::setEnabled(c.enable, service));
        EXPECT_EQ(service.registers, c.registers);
        EXPECT_EQ(service.unregisters, c.unregisters);
        EXPECT_EQ(LoginAtLaunch::isEnabled(service), c.enable);
    }
}

TEST(LoginAtLaunchSetEnabled, AFailedRequestIsLoggedAndReportedAsFalse) {
    for (bool enable : {true, false}) {
        SCOPED_TRACE(enable ? "on" : "off");
        // Starts from the opposite state, because in the wanted one no request would be made and
        // there would be nothing to fail.
        FakeLoginItemService service(enable ? LoginItemStatus::notRegistered
                                            : LoginItemStatus::enabled);
        service.failure = "Operation not permitted";
        // Has to exist before the call, so that the line logged during it is captured.
        CapturedSyslog log;
        EXPECT_FALSE(LoginAtLaunch::setEnabled(enable, service));
        EXPECT_NE(log.text().find("Vorlix Open at Login failed: Operation not permitted"),
                  std::string::npos);
        // One attempt in either direction: a refused request is not retried.
        EXPECT_EQ(service.registers + service.unregisters, 1);
    }
}

TEST(SystemLogLine, NamesTheFeatureAndTheDescription) {
    EXPECT_EQ(SystemLog::failureLine("Open at Login", "no space left"),
              "Vorlix Open at Login failed: no space left");
    // A description with format directives is logged as text.
    CapturedSyslog log;
    SystemLog::failure("Open at Login", "100%s done %n");
    EXPECT_NE(log.text().find("Vorlix Open at Login failed: 100%s done %n"), std::string::npos);
}

// --- applyDefaultIfNeeded -----------------------------------------------------------------

class LoginAtLaunchDefault : public ::testing::Test {
protected:
    // A file in the temporary directory, so the tests neither read nor change the user's own
    // settings.
    QString settingsPath() const { return QString::fromStdString((temp / "prefs.ini").string()); }

    TempDir temp;
};

TEST_F(LoginAtLaunchDefault, FirstLaunchWritesTheMarkerAndRegistersOnce) {
    FakeLoginItemService service(LoginItemStatus::notRegistered);
    {
        // The inner scope ends the settings object, and its destructor writes pending changes to
        // the file. The second object below then stands for the next launch.
        QSettings prefs(settingsPath(), QSettings::IniFormat);
        LoginAtLaunch::applyDefaultIfNeeded(service, prefs);
    }
    EXPECT_EQ(service.registers, 1);
    EXPECT_TRUE(LoginAtLaunch::isEnabled(service));
    QSettings reread(settingsPath(), QSettings::IniFormat);
    EXPECT_EQ(reread.value(LoginAtLaunch::didApplyDefaultKey), QVariant(true));
}

TEST_F(LoginAtLaunchDefault, FirstLaunchWithTheItemAlreadyOnMakesNoRequest) {
    FakeLoginItemService service(LoginItemStatus::enabled);
    QSettings prefs(settingsPath(), QSettings::IniFormat);
    LoginAtLaunch::applyDefaultIfNeeded(service, prefs);
    EXPECT_EQ(service.registers + service.unregisters, 0);
    // The marker is stored even though no request was needed. Otherwise a user who later turned
    // the item off would have it turned on again at the next launch.
    EXPECT_TRUE(prefs.contains(LoginAtLaunch::didApplyDefaultKey));
}

TEST_F(LoginAtLaunchDefault, AnyStoredMarkerMeansTheDefaultWasApplied) {
    // The presence of the key counts, not its value: even a stored false means that the default
    // has had its turn.
    for (const QVariant& marker :
         {QVariant(true), QVariant(false), QVariant(QString("yes")), QVariant(7)}) {
        SCOPED_TRACE(marker.toString().toStdString());
        {
            QSettings prefs(settingsPath(), QSettings::IniFormat);
            // Starts each round with no key left over from the previous marker.
            prefs.clear();
            prefs.setValue(LoginAtLaunch::didApplyDefaultKey, marker);
        }
        // The user turned the item off after the first launch.
        FakeLoginItemService service(LoginItemStatus::notRegistered);
        QSettings prefs(settingsPath(), QSettings::IniFormat);
        LoginAtLaunch::applyDefaultIfNeeded(service, prefs);
        EXPECT_EQ(service.registers, 0);
        EXPECT_FALSE(LoginAtLaunch::isEnabled(service));
    }
}

TEST_F(LoginAtLaunchDefault, AFailedFirstAttemptIsNotRepeated) {
    FakeLoginItemService service(LoginItemStatus::notRegistered);
    service.failure = "refused";
    CapturedSyslog log;
    // Each round opens the settings anew, as a new launch would. The first stores the marker
    // although the request fails, so the other two make none: three launches, one request.
    for (int launch = 0; launch < 3; ++launch) {
        QSettings prefs(settingsPath(), QSettings::IniFormat);
        LoginAtLaunch::applyDefaultIfNeeded(service, prefs);
    }
    EXPECT_EQ(service.registers, 1);
    EXPECT_NE(log.text().find("Vorlix Open at Login failed: refused"), std::string::npos);
}

// --- The XDG autostart entry --------------------------------------------------------------

class XdgLoginItem : public ::testing::Test {
protected:
    // Creates a small program with execute permission, because an entry counts as enabled only if
    // the file it names can be run.
    XdgLoginItem() {
        writeFile(executable, "#!/bin/sh\n");
        fs::permissions(executable, fs::perms::owner_all);
    }

    void writeEntry(const std::string& text) {
        writeFile(autostart / "vorlix-menubar.desktop", text);
    }
    std::string entryText() const { return readFileText(autostart / "vorlix-menubar.desktop"); }
    // A new service for each call, so a status cannot rest on something an earlier object
    // remembered.
    XdgAutostartLoginItem service() const { return XdgAutostartLoginItem(autostart, executable); }

    // Declared before the two paths below, whose initializers are built from it.
    TempDir temp;
    fs::path autostart = temp / "config/autostart";
    fs::path executable = temp / "bin/vorlix-menubar";
};

TEST_F(XdgLoginItem, StatusReadsTheEntryAndTheDesktopsSwitches) {
    const fs::path notes = temp / "bin/notes.txt";
    // Used for the case of a program that is there but cannot be executed. A file with no execute
    // bit at all is refused even to root, so the result does not depend on who runs the tests.
    writeFile(notes, "no execute bits, not even for root\n");
    // An older install elsewhere, byte for byte the same program; and a link to this one.
    const fs::path otherCopy = temp / "old/vorlix-menubar";
    // The same bytes as the running program's file. A comparison by content would take it for this
    // one; the expected results need a comparison of the files themselves, which also makes the
    // link below count as this program.
    writeFile(otherCopy, "#!/bin/sh\n");
    fs::permissions(otherCopy, fs::perms::owner_all);
    const fs::path link = temp / "links/vorlix";
    fs::create_directories(link.parent_path());
    fs::create_symlink(executable, link);
    const std::string exec = "Exec=" + executable.string() + "\n";
    const std::string head = "[Desktop Entry]\nType=Application\nName=Vorlix\n";
    struct Case {
        std::string name;
        std::optional<std::string> text; // none: no entry
        LoginItemStatus expected;
    };
    // The switches come first: Hidden=true or the GNOME key set to false gives requiresApproval
    // even where Exec is missing or names another copy. Without a switch the entry must be
    // readable text with a Desktop Entry group, have the type Application and name this very
    // program, else it is notFound. Arguments after the program are ignored, and so are keys in
    // other groups, such as the Hidden=true under the action.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, LoginItemStatus::notRegistered},
        {"our entry", head + exec + "X-GNOME-Autostart-enabled=true\n", LoginItemStatus::enabled},
        {"without the GNOME key", head + exec, LoginItemStatus::enabled},
        {"Hidden=false", head + exec + "Hidden=false\n", LoginItemStatus::enabled},
        {"spaces round the equals sign, comments, other groups",
         "# written by hand\n[Desktop Entry]\nType = Application\nExec = " + executable.string() +
             " --flag %U\n\n[Desktop Action New]\nExec=/nonexistent\nHidden=true\n",
         LoginItemStatus::enabled},
        {"Hidden=true", head + exec + "Hidden=true\n", LoginItemStatus::requiresApproval},
        {"GNOME switch off", head + exec + "X-GNOME-Autostart-enabled=false\n",
         LoginItemStatus::requiresApproval},
        {"a desktop's bare override", "[Desktop Entry]\nHidden=true\n",
         LoginItemStatus::requiresApproval},
        {"no Desktop Entry group", "[Something Else]\nType=Application\n" + exec,
         LoginItemStatus::notFound},
        {"empty file", "", LoginItemStatus::notFound},
        {"program gone", head + "Exec=" + (temp / "bin/gone").string() + "\n",
         LoginItemStatus::notFound},
        {"program not executable", head + "Exec=" + notes.string() + "\n",
         LoginItemStatus::notFound},
        {"program is a directory", head + "Exec=" + (temp / "bin").string() + "\n",
         LoginItemStatus::notFound},
        {"no Exec", head, LoginItemStatus::notFound},
        {"empty Exec", head + "Exec=\n", LoginItemStatus::notFound},
        {"broken quoting", head + "Exec=\"" + executable.string() + "\n",
         LoginItemStatus::notFound},
        {"not an application", "[Desktop Entry]\nType=Link\n" + exec, LoginItemStatus::notFound},
        {"not UTF-8", head + exec + "Name[de]=\xff\xfe\n", LoginItemStatus::notFound},
        {"another copy of the program", head + "Exec=" + otherCopy.string() + "\n",
         LoginItemStatus::notFound},
        {"another copy, switched off", head + "Exec=" + otherCopy.string() + "\nHidden=true\n",
         LoginItemStatus::requiresApproval},
        {"a link to this program", head + "Exec=" + link.string() + "\n", LoginItemStatus::enabled},
        {"this program by a path with dots",
         head + "Exec=" + (temp / "old/../bin/vorlix-menubar").string() + "\n",
         LoginItemStatus::enabled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the whole directory, so the case without an entry is also one without an
        // autostart directory.
        fs::remove_all(autostart);
        if (c.text) {
            writeEntry(*c.text);
        }
        EXPECT_EQ(service().status(), c.expected);
    }
}

TEST_F(XdgLoginItem, StatusFindsABareProgramNameOnPath) {
    // The first directory does not exist and has to be passed over, so the program is found
    // through the second.
    ScopedEnv path("PATH", "/nonexistent:" + executable.parent_path().string());
    writeEntry("[Desktop Entry]\nType=Application\nExec=vorlix-menubar\n");
    EXPECT_EQ(service().status(), LoginItemStatus::enabled);
    writeEntry("[Desktop Entry]\nType=Application\nExec=vorlix-elsewhere\n");
    EXPECT_EQ(service().status(), LoginItemStatus::notFound);

    // The first match on PATH is what the session starts; here that is another copy.
    const fs::path otherCopy = temp / "old/vorlix-menubar";
    writeFile(otherCopy, "#!/bin/sh\n");
    fs::permissions(otherCopy, fs::perms::owner_all);
    ScopedEnv otherFirst("PATH", otherCopy.parent_path().string() + ":" +
                                     executable.parent_path().string());
    // This program is also on the new PATH, but later. The search stops at the first match, so the
    // entry would start the other copy and does not count as ours.
    writeEntry("[Desktop Entry]\nType=Application\nExec=vorlix-menubar\n");
    EXPECT_EQ(service().status(), LoginItemStatus::notFound);
}

// An entry left by an older copy at another path is rewritten when Open at Login is turned on,
// and the first launch's default does the same.
TEST_F(XdgLoginItem, TurningOnRewritesAnEntryThatStartsAnotherCopy) {
    const fs::path otherCopy = temp / "old/vorlix-menubar";
    writeFile(otherCopy, "#!/bin/sh\n");
    fs::permissions(otherCopy, fs::perms::owner_all);
    const std::string oldEntry =
        "[Desktop Entry]\nType=Application\nName=Vorlix\nExec=" + otherCopy.string() + "\n";

    XdgAutostartLoginItem item = service();
    writeEntry(oldEntry);
    // The old entry is valid and its program exists, yet it reads as not enabled. That is what
    // makes setEnabled(true) send a request at all.
    EXPECT_FALSE(LoginAtLaunch::isEnabled(item));
    EXPECT_TRUE(LoginAtLaunch::setEnabled(true, item));
    EXPECT_NE(entryText().find("Exec=" + executable.string() + "\n"), std::string::npos)
        << entryText();
    EXPECT_TRUE(LoginAtLaunch::isEnabled(item));

    writeEntry(oldEntry);
    const TempDir settingsDir;
    QSettings settings(QString::fromStdString((settingsDir / "settings.ini").string()),
                       QSettings::IniFormat);
    // The settings file is new and holds no marker, so this is a first launch. With the status not
    // enabled the default registers and replaces the old entry.
    LoginAtLaunch::applyDefaultIfNeeded(item, settings);
    EXPECT_NE(entryText().find("Exec=" + executable.string() + "\n"), std::string::npos)
        << entryText();
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
}

TEST_F(XdgLoginItem, AnEntryThatCannotBeReadIsNotFound) {
    // A directory under the entry's name: something is there, so the answer is notFound and not
    // notRegistered. The dangling link below is judged the same way.
    fs::create_directories(autostart / "vorlix-menubar.desktop");
    EXPECT_EQ(service().status(), LoginItemStatus::notFound);
    fs::remove(autostart / "vorlix-menubar.desktop");

    fs::create_symlink(temp / "nowhere", autostart / "vorlix-menubar.desktop");
    EXPECT_EQ(service().status(), LoginItemStatus::notFound);
    fs::remove(autostart / "vorlix-menubar.desktop");

    // A FIFO would keep a reader waiting for a writer; the main thread asks for the status.
    const fs::path fifo = autostart / "vorlix-menubar.desktop";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Shared with the detached thread, so the promise lives until both sides are done with it.
    auto answer = std::make_shared<std::promise<LoginItemStatus>>();
    std::future<LoginItemStatus> status = answer->get_future();
    // Asked on another thread, so that a blocking status() gives a test failure after five seconds
    // and not a hung run. The thread holds its own service object and needs nothing from this
    // stack frame.
    std::thread([item = service(), answer] { answer->set_value(item.status()); }).detach();
    if (status.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // A writer that closes at once lets the blocked reader see the end of the file.
        close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        // Waits for the released reader before the FIFO is removed, and makes sure that the get
        // below has a value.
        status.wait();
        ADD_FAILURE() << "status() blocked on a FIFO";
    }
    EXPECT_EQ(status.get(), LoginItemStatus::notFound);
    fs::remove(fifo);

    if (geteuid() != 0) { // root reads whatever the permission bits say
        writeEntry("[Desktop Entry]\nType=Application\nExec=" + executable.string() + "\n");
        // The entry is correct in itself; taking away every permission makes the failed read the
        // one reason for notFound.
        fs::permissions(autostart / "vorlix-menubar.desktop", fs::perms::none);
        EXPECT_EQ(service().status(), LoginItemStatus::notFound);
    }
}

TEST_F(XdgLoginItem, RegisterWritesAnEnabledEntryAndCreatesTheDirectory) {
    XdgAutostartLoginItem item = service();
    EXPECT_EQ(item.registerApp(), std::nullopt);
    // Compared as a whole, so an added, missing or reordered key fails the test. The plain path
    // has nothing to escape and stands without quotes.
    EXPECT_EQ(entryText(), "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Vorlix\n"
                           "Exec=" +
                               executable.string() +
                               "\n"
                               "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    // The exact mode is 0644: writable by the owner, readable by everyone, executable by nobody.
    EXPECT_EQ(fs::status(item.entryPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // Only the entry: the temporary file was renamed, not left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(autostart), fs::directory_iterator()), 1);
}

TEST_F(XdgLoginItem, RegisterReplacesAnEntryTheDesktopSwitchedOff) {
    writeEntry("[Desktop Entry]\nType=Application\nExec=/old/place\nHidden=true\n");
    XdgAutostartLoginItem item = service();
    ASSERT_EQ(item.status(), LoginItemStatus::requiresApproval);
    EXPECT_EQ(item.registerApp(), std::nullopt);
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    // The entry is written anew and not edited, so a switch the desktop had added goes away. Had
    // it stayed, the status would still be requiresApproval.
    EXPECT_EQ(entryText().find("Hidden"), std::string::npos);
}

TEST_F(XdgLoginItem, ExecutablePathsAreQuotedSoTheDesktopRunsExactlyThatFile) {
    struct Case {
        std::string name; // file name of the executable
        std::string exec; // expected Exec value after the directory's own text
    };
    // Two layers of escaping apply in turn. Inside double quotes the quote, backtick, dollar sign
    // and backslash get a backslash, and then the desktop-file string rule doubles each backslash.
    // So "$" becomes two backslashes and "$", and one backslash becomes four. A space, semicolon
    // or ampersand needs the quotes alone. A percent sign is doubled, since a single one would
    // begin a field code, and it needs no quotes.
    const std::vector<Case> cases = {
        {"plain-name", "plain-name"},           {"with space", "with space\""},
        {"dollar$HOME", "dollar\\\\$HOME\""},   {"quote\"and`tick", "quote\\\\\"and\\\\`tick\""},
        {"back\\slash", "back\\\\\\\\slash\""}, {"percent%u", "percent%%u"},
        {"semi;colon&amp", "semi;colon&amp\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path program = temp / "bin" / c.name;
        writeFile(program, "#!/bin/sh\n");
        fs::permissions(program, fs::perms::owner_all);
        XdgAutostartLoginItem item(autostart, program);
        ASSERT_EQ(item.registerApp(), std::nullopt);
        // The expected text holds the closing quote; the opening one stands before the directory,
        // so it is put in front of the whole path below.
        const bool quoted = c.exec.back() == '"';
        const std::string expected =
            "Exec=" + std::string(quoted ? "\"" : "") + (temp / "bin/").string() + c.exec + "\n";
        EXPECT_NE(entryText().find(expected), std::string::npos) << entryText();
        // The entry reads back as naming that very program.
        EXPECT_EQ(item.status(), LoginItemStatus::enabled);
        // With the file gone the same entry must turn to notFound. This shows that the status had
        // really looked up the path decoded from the entry.
        fs::remove(program);
        EXPECT_EQ(item.status(), LoginItemStatus::notFound);
    }
}

TEST_F(XdgLoginItem, RegisterFailsWithADescriptionWhenTheDirectoryCannotExist) {
    // A regular file where a directory must be stops even root.
    writeFile(temp / "config-file", "not a directory");
    XdgAutostartLoginItem item(temp / "config-file/autostart", executable);
    const std::optional<std::string> failure = item.registerApp();
    ASSERT_TRUE(failure.has_value());
    // The description names the path and gives the system's reason, so that the log line built
    // from it is enough to find the cause.
    EXPECT_NE(failure->find((temp / "config-file/autostart").string()), std::string::npos)
        << *failure;
    EXPECT_NE(failure->find("Not a directory"), std::string::npos) << *failure;
    // A path that leads through a regular file cannot hold an entry, so it counts as absent and
    // not as unreadable. Turning on below therefore makes a request and reaches the failure.
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    // The same failure reaches the system log through setEnabled.
    CapturedSyslog log;
    EXPECT_FALSE(LoginAtLaunch::setEnabled(true, item));
    EXPECT_NE(log.text().find("Vorlix Open at Login failed: " + *failure), std::string::npos);
}

TEST_F(XdgLoginItem, RegisterFailsWhenTheEntryCannotBeReplaced) {
    // A non-empty directory in the entry's place cannot be renamed over.
    writeFile(autostart / "vorlix-menubar.desktop/inside", "x");
    XdgAutostartLoginItem item = service();
    const std::optional<std::string> failure = item.registerApp();
    ASSERT_TRUE(failure.has_value());
    // The failure names the entry that the user knows, whatever temporary name was being written.
    // The single item counted below is the blocking directory itself.
    EXPECT_NE(failure->find("vorlix-menubar.desktop"), std::string::npos) << *failure;
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(autostart), fs::directory_iterator()), 1);
}

TEST_F(XdgLoginItem, UnregisterRemovesTheEntry) {
    XdgAutostartLoginItem item = service();
    // Removing a missing entry, even from a missing directory, is a success, so turning off twice
    // does no harm.
    EXPECT_EQ(item.unregisterApp(), std::nullopt); // nothing there: already in that state
    ASSERT_EQ(item.registerApp(), std::nullopt);
    EXPECT_EQ(item.unregisterApp(), std::nullopt);
    EXPECT_FALSE(fs::exists(item.entryPath()));
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
}

TEST_F(XdgLoginItem, UnregisterFailsWithADescription) {
    writeFile(autostart / "vorlix-menubar.desktop/inside", "x");
    XdgAutostartLoginItem item = service();
    // The directory in the entry's place is not readable as an entry but is not absent either, so
    // unregisterApp has something to remove and does not return early.
    ASSERT_EQ(item.status(), LoginItemStatus::notFound);
    const std::optional<std::string> failure = item.unregisterApp();
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("vorlix-menubar.desktop"), std::string::npos) << *failure;
    // The removal does not descend into a directory: the file inside stays and the system's
    // refusal is passed on.
    EXPECT_NE(failure->find("Directory not empty"), std::string::npos) << *failure;
}

// A worker may start the checker while the service holds a file open; the child must not
// inherit it. At each such moment a real child lists its own descriptors.
TEST_F(XdgLoginItem, AChildStartedMeanwhileInheritsNoDescriptor) {
    XdgAutostartLoginItem item = service();
    std::vector<std::string> held;
    // Called by the service at the moments when it has a file open, with that descriptor. The
    // checks therefore run while a leak would be possible, and not before or after.
    item.whileDescriptorOpen = [&](int fd) {
        // The link under /proc/self/fd gives the path behind the descriptor. It is kept so that
        // the end of the test can tell which files were open.
        std::error_code ec;
        const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        held.push_back(target.string());
        EXPECT_NE(target.string().find(autostart.string()), std::string::npos) << target;
        // The flag must already be set at this point. Setting it later would leave a gap in which
        // another thread's child could inherit the descriptor.
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
        // "$$" is the shell's own process id, so the listing shows the descriptors of the child
        // that was started directly.
        const Subprocess::Result child = Subprocess::run("/bin/sh", {"-c", "ls -l /proc/$$/fd/"});
        ASSERT_TRUE(child.succeeded());
        // Proves that the listing worked and shows links with their targets. An empty output would
        // otherwise pass the next check without saying anything.
        EXPECT_NE(child.output.find(" 0 -> /dev/null"), std::string::npos) << child.output;
        EXPECT_EQ(child.output.find(autostart.string()), std::string::npos)
            << "the child holds " << target << ":\n"
            << child.output;
    };
    ASSERT_EQ(item.registerApp(), std::nullopt);        // the temporary file
    EXPECT_EQ(item.status(), LoginItemStatus::enabled); // the entry, read
    // One moment for writing and one for reading. The count is asserted since both elements are
    // read next, and it fails if the hook was not called at all.
    ASSERT_EQ(held.size(), 2U);
    // The temporary file lies in the autostart directory under a name that starts with a dot.
    // Being in the same directory, it can be renamed onto the entry within one file system.
    EXPECT_NE(held[0].find(".vorlix-menubar.desktop."), std::string::npos) << held[0];
    EXPECT_EQ(held[1], item.entryPath().string());
}

TEST_F(XdgLoginItem, TheDirectoryFollowsXdgConfigHome) {
    ScopedEnv home("HOME", temp.path().string());
    struct Case {
        std::optional<std::string> configHome;
        fs::path expected;
    };
    // Just an absolute value is taken. Unset, empty and relative ones all fall back to .config
    // below HOME, which is set to the temporary directory above.
    const std::vector<Case> cases = {
        {"/somewhere/config", "/somewhere/config/autostart"},
        {std::nullopt, temp / ".config/autostart"},
        {"", temp / ".config/autostart"},
        {"relative/config", temp / ".config/autostart"}, // relative values are ignored
    };
    for (const Case& c : cases) {
        ScopedEnv configHome("XDG_CONFIG_HOME", c.configHome);
        EXPECT_EQ(XdgAutostartLoginItem::defaultAutostartDirectory(), c.expected)
            << c.configHome.value_or("(unset)");
    }
}

TEST_F(XdgLoginItem, WithoutAHomeThereIsNoEntryToWrite) {
    XdgAutostartLoginItem item("", executable);
    // An empty directory stands for "no home known". There is nothing to read, which is the plain
    // "off" state, but a request to turn on must return a failure and not claim success.
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    EXPECT_TRUE(item.registerApp().has_value());
}

TEST(XdgLoginItemExecutable, IsTheRunningProgram) {
    const fs::path executable = XdgAutostartLoginItem::currentExecutable();
    EXPECT_TRUE(executable.is_absolute());
    // Compares the file itself and not the text of the path, so a different spelling or a link to
    // the same binary would pass as well.
    EXPECT_TRUE(fs::equivalent(executable, "/proc/self/exe"));
}

} // namespace
} // namespace vorlix
