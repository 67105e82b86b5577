/*
 * Checks how the probe tells an exclusive flock on a lock file from a shared one or none, how it
 * picks the holder's pid out of the kernel's lock list, and which command lines it counts as no
 * check. A last test covers when a file signature changes. The lock tests take real flocks through
 * descriptors of their own in a temporary directory; since a flock belongs to an open file
 * description, the probe meets them as it would another process's lock. The parsing and
 * command-line tests run on tables of literal text instead.
 */
#include "VorlixCore/state/StateLockProbe.hpp"
#include "VorlixCore/system/FileSignature.hpp"

#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// An open file description of the test's own, as a checker holds one.
class Descriptor {
public:
    // O_CREAT makes the file but not its directory, so the directory has to exist first. After a
    // failed open fd_ is negative and lock() returns false.
    explicit Descriptor(const fs::path& file)
        : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {}
    // Closing the one descriptor also drops its flock, so a lock still held when a test ends goes
    // with the object.
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor number twice and drop the lock while the other object
    // still counted on it.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // LOCK_NB turns a conflict into an immediate false. A blocking call would hang here, as the
    // holder is in this same thread and could never unlock.
    bool lock(int operation) { return ::flock(fd_, operation | LOCK_NB) == 0; }

private:
    int fd_;
};

TEST(StateLockProbe, TellsAnExclusiveHolderFromNoneAndShared) {
    TempDir dir;
    const fs::path lock = StateLockProbe::lockFile(dir.path());
    EXPECT_EQ(lock, dir.path() / "state" / ".lock");

    // The directory does not exist yet: a missing lock file reads as not held, and asking must not
    // create anything.
    EXPECT_FALSE(StateLockProbe::heldExclusively(lock));
    EXPECT_FALSE(fs::exists(lock.parent_path())) << "the probe made the state directory";

    fs::create_directories(lock.parent_path());
    Descriptor checker(lock);
    EXPECT_FALSE(StateLockProbe::heldExclusively(lock)) << "unlocked";
    ASSERT_TRUE(checker.lock(LOCK_EX));
    EXPECT_TRUE(StateLockProbe::heldExclusively(lock));
    // The probe let go at once: another taker is not held up by it.
    Descriptor next(lock);
    EXPECT_FALSE(next.lock(LOCK_EX)) << "the checker still holds it";
    checker.lock(LOCK_UN);
    EXPECT_FALSE(StateLockProbe::heldExclusively(lock));
    EXPECT_TRUE(next.lock(LOCK_EX)) << "the probe kept a shared lock";
    // The reader's shared lock below would fail while this exclusive one is still held.
    next.lock(LOCK_UN);

    Descriptor reader(lock);
    ASSERT_TRUE(reader.lock(LOCK_SH));
    EXPECT_FALSE(StateLockProbe::heldExclusively(lock)) << "a shared holder is no checker";
}

TEST(StateLockProbe, FindsTheHolderInTheKernelsList) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<pid_t> holder;
    };
    // Device fe:01 (major 0xfe, minor 1), inode 4242.
    const std::uint64_t device = makedev(0xfe, 0x01);
    const Case cases[] = {
        {"the exclusive flock", "1: FLOCK  ADVISORY  WRITE 1234 fe:01:4242 0 EOF\n", 1234},
        {"among others",
         "1: POSIX  ADVISORY  WRITE 77 fe:01:4242 0 EOF\n"
         "2: FLOCK  ADVISORY  READ  78 fe:01:4242 0 EOF\n"
         "3: FLOCK  ADVISORY  WRITE 79 fe:01:4243 0 EOF\n"
         "4: FLOCK  ADVISORY  WRITE 80 fe:02:4242 0 EOF\n"
         "5: FLOCK  ADVISORY  WRITE 81 fe:01:4242 0 EOF\n"
         "5: -> FLOCK  ADVISORY  WRITE 82 fe:01:4242 0 EOF\n",
         81},
        {"only a waiter", "5: -> FLOCK  ADVISORY  WRITE 82 fe:01:4242 0 EOF\n", std::nullopt},
        {"a holder in another pid namespace", "1: FLOCK  ADVISORY  WRITE 0 fe:01:4242 0 EOF\n",
         std::nullopt},
        {"empty", "", std::nullopt},
        {"garbage", "1: FLOCK ADVISORY WRITE x fe:01:42z 0 EOF\nnonsense\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StateLockProbe::exclusiveHolderIn(c.text, device, 4242), c.holder) << c.name;
    }
}

TEST(StateLockProbe, TheRealListNamesThisProcess) {
    if (!fs::exists("/proc/locks")) {
        GTEST_SKIP() << "no /proc/locks here";
    }
    TempDir dir;
    const fs::path lock = dir.path() / ".lock";
    Descriptor checker(lock);
    ASSERT_TRUE(checker.lock(LOCK_EX));
    // The flock was taken by this process, so the kernel's entry has to carry its own pid.
    EXPECT_EQ(StateLockProbe::exclusiveHolder(lock), getpid());
    checker.lock(LOCK_UN);
    EXPECT_EQ(StateLockProbe::exclusiveHolder(lock), std::nullopt);
    EXPECT_EQ(StateLockProbe::exclusiveHolder(dir.path() / "missing"), std::nullopt);
}

TEST(StateLockProbe, KnowsTheCommandsThatAreNoCheck) {
    struct Case {
        const char* commandLine;
        bool nonCheck;
    };
    // The program's file name has to be exactly vorlix, or a vorlix script run by node, so
    // notvorlix does not count. The word after it decides; with no such word the answer is false.
    const Case cases[] = {
        {"/usr/bin/vorlix enable", true},
        {"/usr/bin/vorlix disable", true},
        {"vorlix quarantine ack proc-1", true},
        {"/usr/bin/vorlix unload-listed", true},
        {"/usr/bin/vorlix uninstall --yes", true},
        {"/home/ada/.local/bin/vorlix remove-agent", true},
        {"node /opt/vorlix/dist/vorlix.mjs enable", true},
        {"/usr/bin/vorlix check", false},
        {"/usr/bin/vorlix check --dry-run", false},
        {"/usr/bin/vorlix agent", false},
        {"/Applications/Vorlix.app/Contents/MacOS/vorlix check", false},
        {"/usr/bin/notvorlix enable", false},
        {"/usr/bin/vorlix", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StateLockProbe::isNonCheckCommand(c.commandLine), c.nonCheck) << c.commandLine;
    }
}

TEST(FileSignature, ChangesWithEveryWriteAndNotWithoutOne) {
    TempDir dir;
    const fs::path file = dir.path() / "heat-state.json";
    EXPECT_FALSE(FileSignature::of(file).present);
    writeFile(file, "{\"a\": 1}");
    const FileSignature first = FileSignature::of(file);
    ASSERT_TRUE(first.present);
    EXPECT_EQ(FileSignature::of(file), first);

    // Same size, same content, written again: the times move.
    usleep(5000);
    // The pause above lets the file system's coarse clock move on. Two writes within one tick
    // could carry equal times and give equal signatures.
    writeFile(file, "{\"a\": 1}");
    const FileSignature rewritten = FileSignature::of(file);
    EXPECT_NE(rewritten, first);
    EXPECT_EQ(rewritten.inode, first.inode);

    // Replaced by rename: a new inode.
    writeFile(dir.path() / "next", "{\"a\": 1}");
    fs::rename(dir.path() / "next", file);
    // Both files existed side by side before the rename, so their inode numbers must differ.
    // Deleting and recreating the file could have reused the old number.
    EXPECT_NE(FileSignature::of(file).inode, first.inode);
}

} // namespace
} // namespace vorlix
