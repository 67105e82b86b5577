#include "vorlix/StateStore.hpp"

#include "VorlixCore/state/ProtectionFiles.hpp"
#include "support/TestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlix::checker {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::readFileText;
using testing::TempDir;
using testing::writeFile;

std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `body` in a forked child and returns its exit status (-1 when it did not exit).
template <typename Body> int inChild(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StateStore, WriteReplacesTheFileAndLeavesNothingElse) {
    TempDir dir;
    const fs::path file = dir / "heat-state.json";
    writeFile(file, "old");
    Expected<void> written = StateStore::writeAtomically(file, "new content\n");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(readFileText(file), "new content\n");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"heat-state.json"});
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "the app and the user read it";
}

// Two processes each add one many times under the lock; none of the additions may be lost.
TEST(StateStore, WritersUnderTheLockDoNotLoseEachOthersChanges) {
    TempDir dir;
    constexpr int perProcess = 150;
    auto addOnes = [&] {
        for (int i = 0; i < perProcess; ++i) {
            Expected<StateLock> lock = StateLock::acquire(dir.path());
            if (!lock) {
                return 1;
            }
            StateStore::LoadedObject loaded =
                StateStore::loadObject(StateStore::stateDirectory(dir.path()) / "count.json");
            long count = loaded.object ? loaded.object->value("count", 0L) : 0L;
            if (!StateStore::saveObject(dir.path(), "count.json", {{"count", count + 1}})) {
                return 2;
            }
        }
        return 0;
    };
    pid_t other = ::fork();
    if (other == 0) {
        ::_exit(addOnes());
    }
    EXPECT_EQ(addOnes(), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    StateStore::LoadedObject loaded =
        StateStore::loadObject(StateStore::stateDirectory(dir.path()) / "count.json");
    ASSERT_TRUE(loaded.object.has_value());
    EXPECT_EQ(loaded.object->value("count", 0L), 2 * perProcess);
}

// A full disk, shown by a file-size limit (which binds root too): the write fails with a
// sentence naming the file and the reason, and the previous file is untouched.
TEST(StateStore, AFailedWriteLeavesThePreviousFileAndNoTemporary) {
    TempDir dir;
    const fs::path file = dir / "heat-state.json";
    writeFile(file, "previous");
    const std::string big(64 * 1024, 'x');

    int status = inChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 10;
        }
        Expected<void> written = StateStore::writeAtomically(file, big);
        if (written) {
            return 11;
        }
        const std::string& error = written.error();
        bool clear = error.find(file.string()) != std::string::npos &&
                     error.find(std::strerror(EFBIG)) != std::string::npos;
        return clear ? 0 : 12;
    });
    EXPECT_EQ(status, 0) << "10: no limit, 11: the write succeeded, 12: unclear error";
    EXPECT_EQ(readFileText(file), "previous");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"heat-state.json"});
}

TEST(StateStore, ADataHomeThatCannotBeMadeGivesAClearError) {
    TempDir dir;
    writeFile(dir / "not-a-directory", "x");
    const fs::path dataHome = dir / "not-a-directory" / "vorlix";
    Expected<void> saved = StateStore::saveObject(dataHome, "managed.json", {{"disabledAt", "x"}});
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error(), HasSubstr((dataHome / "state").string()));
    EXPECT_THAT(saved.error(), HasSubstr("Not a directory"));

    Expected<StateLock> lock = StateLock::acquire(dataHome);
    ASSERT_FALSE(lock.has_value());
    EXPECT_THAT(lock.error(), HasSubstr("Not a directory"));
}

TEST(StateStore, AnUnwritableDataHomeGivesAClearErrorAndKeepsThePreviousFile) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only directories; the size-limit test covers it";
    }
    TempDir dir;
    const fs::path stateDir = StateStore::stateDirectory(dir.path());
    writeFile(stateDir / "managed.json", R"({"disabledAt": "before"})");
    fs::permissions(stateDir, fs::perms(0500));
    Expected<void> saved = StateStore::saveObject(dir.path(), "managed.json", {{"disabledAt", ""}});
    fs::permissions(stateDir, fs::perms(0700));
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error(), HasSubstr((stateDir / "managed.json").string()));
    EXPECT_THAT(saved.error(), HasSubstr(std::strerror(EACCES)));
    EXPECT_EQ(readFileText(stateDir / "managed.json"), R"({"disabledAt": "before"})");
}

TEST(StateStore, SaveObjectRefusesNamesOutsideTheStateDirectory) {
    TempDir dir;
    for (const char* name : {"", ".", "..", "../escape.json", "sub/file.json"}) {
        Expected<void> saved = StateStore::saveObject(dir.path(), name, nlohmann::json::object());
        EXPECT_FALSE(saved) << name;
        EXPECT_FALSE(saved.has_value() || saved.error().empty());
    }
    EXPECT_FALSE(fs::exists(dir / "escape.json"));
}

TEST(StateStore, ABadHeatStateIsMovedAsideAndReadAsTheDefault) {
    struct Case {
        const char* what;
        std::string content;
    };
    const std::string sound = HeatState{}.toJson().dump(2);
    const Case cases[] = {
        {"not JSON", "{\"hot\": tru"},
        {"truncated", sound.substr(0, sound.size() / 2)},
        {"empty", ""},
        {"an array", "[{\"hot\": true}]"},
        {"a string", "\"hot\""},
        {"invalid UTF-8", "{\"thermalTruth\": \"\xff\xfe\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path file = StateStore::stateDirectory(dir.path()) / "heat-state.json";
        writeFile(file, c.content);

        StateStore::LoadedHeatState loaded = StateStore::loadHeatState(dir.path());
        EXPECT_EQ(loaded.state, HeatState{});
        EXPECT_TRUE(loaded.existed);
        fs::path bad = file;
        bad += ".bad";
        EXPECT_EQ(loaded.movedAside, bad);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(readFileText(bad), c.content) << "the bad file is kept to look at";

        Expected<void> saved = StateStore::saveHeatState(dir.path(), loaded.state);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(HeatState::parse(readFileText(file)), HeatState{});
    }
}

TEST(StateStore, AHugeHeatStateIsMovedAsideWithoutBeingRead) {
    TempDir dir;
    const fs::path file = StateStore::stateDirectory(dir.path()) / "heat-state.json";
    writeFile(file, "{}");
    // Sparse: past the cap without writing the bytes.
    ASSERT_EQ(::truncate(file.c_str(), ProtectionFiles::maxStateFileBytes + 1), 0);

    StateStore::LoadedHeatState loaded = StateStore::loadHeatState(dir.path());
    EXPECT_EQ(loaded.state, HeatState{});
    ASSERT_TRUE(loaded.movedAside.has_value());
    EXPECT_EQ(fs::file_size(*loaded.movedAside), ProtectionFiles::maxStateFileBytes + 1);
}

TEST(StateStore, AMissingOrSoundHeatStateIsNotMoved) {
    TempDir dir;
    StateStore::LoadedHeatState missing = StateStore::loadHeatState(dir.path());
    EXPECT_FALSE(missing.existed);
    EXPECT_FALSE(missing.movedAside.has_value());

    HeatState state;
    state.hot = true;
    state.paused = {{"ollama", 42, "2025-01-01T00:00:00Z", "load"}};
    Expected<void> saved = StateStore::saveHeatState(dir.path(), state);
    ASSERT_TRUE(saved) << saved.error();
    StateStore::LoadedHeatState sound = StateStore::loadHeatState(dir.path());
    EXPECT_TRUE(sound.existed);
    EXPECT_FALSE(sound.movedAside.has_value());
    EXPECT_EQ(sound.state, state);
}

// An uninstall removes the state directory while it holds the lock; a command that waited for
// the lock meanwhile must then lock the new lock file, not the removed one.
TEST(StateStore, TheLockFollowsARecreatedStateDirectory) {
    TempDir dir;
    int go[2];
    int answer[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(answer), 0);
    // Forked before the lock is taken: a child would otherwise share the locked descriptor.
    pid_t waiter = ::fork();
    if (waiter == 0) {
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) {
            ::_exit(1);
        }
        Expected<StateLock> lock = StateLock::acquire(dir.path());
        if (!lock) {
            ::_exit(1);
        }
        // Holding it now: the lock file at the path must be the one locked.
        int probe = ::open((dir / "state" / ".lock").c_str(), O_RDWR | O_CLOEXEC);
        bool ours = probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) != 0;
        [[maybe_unused]] ssize_t n = ::write(answer[1], ours ? "y" : "n", 1);
        ::_exit(0);
    }
    ::close(answer[1]);
    Expected<StateLock> acquired = StateLock::acquire(dir.path());
    ASSERT_TRUE(acquired.has_value()) << acquired.error();
    std::optional<StateLock> held(std::move(acquired).value());
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::usleep(100'000); // let the waiter block on the old lock file
    fs::remove_all(dir / "state");
    held.reset();

    char reply = 0;
    EXPECT_EQ(::read(answer[0], &reply, 1), 1);
    EXPECT_EQ(reply, 'y');
    for (int fd : {go[0], go[1], answer[0]}) {
        ::close(fd);
    }
    int status = 0;
    ::waitpid(waiter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A holder that never lets go (a hung check, a stopped command) must not hang every later one:
// the wait ends with a sentence, and the lock is had once the holder is gone.
TEST(StateStore, ALockWaitEndsAtItsDeadline) {
    TempDir dir;
    Expected<StateLock> acquired = StateLock::acquire(dir.path());
    ASSERT_TRUE(acquired.has_value()) << acquired.error();
    std::optional<StateLock> held(std::move(acquired).value());

    const auto begin = std::chrono::steady_clock::now();
    Expected<StateLock> second = StateLock::acquire(dir.path(), std::chrono::milliseconds(300));
    ASSERT_FALSE(second);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_THAT(second.error(), HasSubstr("stayed locked"));

    held.reset();
    EXPECT_TRUE(StateLock::acquire(dir.path(), std::chrono::milliseconds(300)));
}

// The temporaries a killed write leaves behind go; anything else in the directory stays, and so
// does a temporary a writer may still be filling.
TEST(StateStore, StaleTemporariesOfOurOwnNamingAreRemoved) {
    TempDir dir;
    const fs::path state = dir / "state";
    const std::vector<std::string> stale = {".heat-state.json.tmp-a1B2c3",
                                            ".holds.json.tmp-XyZ789"};
    const std::vector<std::string> kept = {"heat-state.json", ".lock", ".heat-state.json.tmp-short",
                                           "notes.tmp-abcdef", ".heat-state.json.tmp-Fresh1"};
    for (const std::string& name : stale) {
        writeFile(state / name, "{\"half");
    }
    for (const std::string& name : kept) {
        writeFile(state / name, "x");
    }
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    for (const std::string& name : stale) {
        fs::last_write_time(state / name, old);
    }
    for (const char* name : {"heat-state.json", "notes.tmp-abcdef", ".heat-state.json.tmp-short"}) {
        fs::last_write_time(state / name, old);
    }

    EXPECT_EQ(StateStore::removeStaleTemporaries(dir.path(), std::chrono::seconds(2)), 2);
    for (const std::string& name : stale) {
        EXPECT_FALSE(fs::exists(state / name)) << name;
    }
    for (const std::string& name : kept) {
        EXPECT_TRUE(fs::exists(state / name)) << name;
    }
}

} // namespace
} // namespace vorlix::checker
