// The platform layer's bodies behave alike on every system, with paths that are not ASCII.
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/journalfile.h"
#include "platform/lockfile.h"
#include "platform/process.h"

#include <QByteArray>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

// A fresh folder named "Zoë ..." in the system's temporary folder, removed afterwards.
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        // u8path takes the bytes as UTF-8 on every system; a plain path made from a narrow string
        // would go through the code page on Windows.
        m_dir = fs::temp_directory_path() / fs::u8path("Zoë " + std::to_string(seed()));
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        // With an error code remove_all reports instead of throwing, so a failed cleanup does not
        // fail the test.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    // The UTF-8 path of a file in the folder.
    std::string path(const std::string &name) const { return (m_dir / fs::u8path(name)).u8string(); }
    // Binary mode keeps line ends as they are on the disk. A file that cannot be opened reads as
    // an empty string.
    static std::string contents(const std::string &file) {
        std::ifstream in(fs::u8path(file), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Replaces what the file held. The temporary stream is closed at the end of the statement, so
    // the text is there for the next step.
    static void write(const std::string &file, const std::string &text) {
        std::ofstream(fs::u8path(file), std::ios::binary) << text;
    }

    fs::path m_dir;
};

TEST_F(PlatformTest, ALockIsHeldOnceNamesItsHolderAndGoesWithIt) {
    const std::string lockPath = path(".Übersicht März.xlsx.lock");
    const std::string ownId = std::to_string(platform::currentProcessId());
    {
        // The block ends the life of both locks, which is what releases the file; the checks after
        // it depend on that.
        platform::LockFile first;
        std::string holder;
        int error = 0;
        ASSERT_EQ(first.tryLock(lockPath, holder, error), platform::LockFile::Outcome::Held) << error;

        platform::LockFile second;
        // The lock is between objects, not only between processes: a second one in the same
        // process is refused as well.
        EXPECT_EQ(second.tryLock(lockPath, holder, error), platform::LockFile::Outcome::Busy);
        // The holder is the process number and a line feed, so process 4711 reads as "4711\n".
        EXPECT_EQ(holder, ownId + "\n");
    }
    EXPECT_FALSE(fs::exists(fs::u8path(lockPath)));
    platform::LockFile again;
    std::string holder;
    int error = 0;
    EXPECT_EQ(again.tryLock(lockPath, holder, error), platform::LockFile::Outcome::Held);
}

TEST_F(PlatformTest, ALockFileThatCannotBeMadeSaysWhy) {
    platform::LockFile lock;
    std::string holder;
    int error = 0;
    // The parent folder does not exist, so this fails on opening the file and not because somebody
    // holds the lock.
    EXPECT_EQ(lock.tryLock(path("no such folder/.x.lock"), holder, error), platform::LockFile::Outcome::OpenFailed);
    EXPECT_NE(error, 0);
    EXPECT_FALSE(platform::errorText(error).empty());
}

TEST_F(PlatformTest, ReplaceSwapsTheWholeFileOrLeavesTheTargetAlone) {
    const std::string target = path("Übersicht März.xlsx");
    write(target, "old");
    write(path("new"), "new contents");
    ASSERT_EQ(platform::replaceFile(path("new"), target), 0);
    EXPECT_EQ(contents(target), "new contents");
    // The source is moved, not copied: its old name is gone.
    EXPECT_FALSE(fs::exists(fs::u8path(path("new"))));

    // A missing source must give an error that does not count as a permission error, and the
    // target keeps what the first replacement put there.
    const int error = platform::replaceFile(path("missing"), target);
    EXPECT_NE(error, 0);
    EXPECT_FALSE(platform::isPermissionError(error));
    EXPECT_EQ(contents(target), "new contents");
}

TEST_F(PlatformTest, AnAppendFileWritesAtTheEndWhateverElseAppends) {
    const std::string log = path("info.log");
    platform::AppendFile first;
    platform::AppendFile second;
    ASSERT_EQ(first.open(log), std::nullopt);
    ASSERT_EQ(second.open(log), std::nullopt);
    EXPECT_EQ(first.append("one\n"), std::nullopt);
    EXPECT_EQ(second.append("two\n"), std::nullopt);
    // This tells appending from writing at a remembered position: the first file has written 4
    // bytes itself, and going on from there would overwrite "two\n".
    EXPECT_EQ(first.append("three\n"), std::nullopt);
    EXPECT_EQ(contents(log), "one\ntwo\nthree\n");

    platform::AppendFile folder;
    EXPECT_NE(folder.open(m_dir.u8string()), std::nullopt);
    EXPECT_FALSE(folder.isOpen());
}

TEST_F(PlatformTest, ReadingAWholeFileRefusesWhatIsNoRegularFileOrTooLarge) {
    // 11 bytes, as the ä takes two in UTF-8: within the limit of 100 below and past the limit of
    // 5.
    write(path("settings.properties"), "key=välue\n");
    struct Case {
        std::string name;
        std::size_t limit;
        platform::FileContents::Outcome outcome;
    };
    // The empty name stands for the test folder itself.
    const Case cases[] = {
        {"settings.properties", 100, platform::FileContents::Outcome::Read},
        {"settings.properties", 5, platform::FileContents::Outcome::TooLarge},
        {"", 100, platform::FileContents::Outcome::Directory},
        {"missing.properties", 100, platform::FileContents::Outcome::Failed},
    };
    for (const Case &c : cases) {
        // The folder is passed as it is, since joining an empty name to it would add a trailing
        // separator.
        const platform::FileContents read =
            platform::readRegularFile(c.name.empty() ? m_dir : m_dir / fs::u8path(c.name), c.limit);
        EXPECT_EQ(read.outcome, c.outcome) << c.name << " " << c.limit;
        // Any outcome but Read leaves the bytes empty; a file past the limit is not handed over
        // cut short.
        EXPECT_EQ(read.bytes, c.outcome == platform::FileContents::Outcome::Read ? "key=välue\n" : "") << c.name;
        if (c.outcome == platform::FileContents::Outcome::Failed) {
            EXPECT_NE(read.error, 0);
        }
    }
}

TEST_F(PlatformTest, ANewFileBesideTheTargetIsHiddenAndNeverAnExistingOne) {
    const std::string target = path("Übersicht März.xlsx");
    std::string firstPath;
    std::string secondPath;
    int error = 0;
    std::FILE *first = platform::createFileBeside(target, firstPath, error);
    ASSERT_NE(first, nullptr) << platform::errorText(error);
    // The first file is still open and in place here, so the second call has to find another name.
    std::FILE *second = platform::createFileBeside(target, secondPath, error);
    ASSERT_NE(second, nullptr) << platform::errorText(error);
    EXPECT_NE(firstPath, secondPath);
    for (const std::string &made : {firstPath, secondPath}) {
        EXPECT_EQ(fs::u8path(made).parent_path(), m_dir);
        // rfind from position 0 can match only at the start, so this checks the prefix: a dot, the
        // target's name and another dot.
        EXPECT_EQ(fs::u8path(made).filename().u8string().rfind(".Übersicht März.xlsx.", 0), 0u) << made;
    }
    EXPECT_GE(std::fputs("written", first), 0);
    // Closing flushes the stdio buffer; before that the text might not be in the file yet.
    std::fclose(first);
    std::fclose(second);
    EXPECT_EQ(contents(firstPath), "written");

    std::string none;
    EXPECT_EQ(platform::createFileBeside(path("no such folder/x.xlsx"), none, error), nullptr);
    EXPECT_NE(error, 0);
}

// A private file is made once, never over a file that is there, written at its end, forced to the disk, and read
// back only when it is a plain file.
TEST_F(PlatformTest, APrivateFileIsMadeOnceWrittenThroughAndReadBackOnlyWhenPlain) {
    const std::string name = path(".Übersicht März.xlsx.journal");
    platform::PrivateFile file;
    ASSERT_EQ(file.create(name), 0);
    // The length is passed by hand and leaves out the literal's closing NUL: 6 bytes here, 7 in
    // the next call.
    EXPECT_EQ(file.append("first\n", 6), 0);
    EXPECT_EQ(file.append("second\n", 7), 0);
    EXPECT_EQ(file.sync(), 0);
    file.close();
    // Syncing a file does not by itself make its name in the folder durable on POSIX systems,
    // hence a call of its own for the folder.
    EXPECT_EQ(platform::syncFolder(m_dir.u8string()), 0);
    platform::PrivateFile again;
    // Creating over the existing file must fail and leave its 13 bytes as they were.
    EXPECT_NE(again.create(name), 0);
    EXPECT_EQ(contents(name), "first\nsecond\n");

    platform::PrivateFile reader;
    ASSERT_EQ(reader.openOwned(name), std::nullopt);
    std::string read;
    // Smaller than the file on purpose: 13 bytes take at least four reads, so the reader has to
    // carry its position on.
    char buffer[4];
    int error = 0;
    for (long long got; (got = reader.read(buffer, sizeof buffer, error)) > 0;)
        read.append(buffer, static_cast<std::size_t>(got));
    // The loop stops at zero and at a negative result alike; the error tells the end of the file
    // from a failed read.
    EXPECT_EQ(error, 0);
    EXPECT_EQ(read, "first\nsecond\n");

    platform::PrivateFile refused;
    // One object is tried on a folder and then on a missing file, and neither attempt may leave it
    // open.
    EXPECT_NE(refused.openOwned(m_dir.u8string()), std::nullopt);
    EXPECT_NE(refused.openOwned(path("missing.journal")), std::nullopt);
    EXPECT_FALSE(refused.isOpen());
}

TEST(Platform, CalendarTimeAndTheEnvironment) {
    std::tm second{};
    // tm_year counts from 1900 and the zeroed month is January, so this is 2 January 1970 at
    // midnight: one day, or 86400 seconds, after the epoch. Read as local time it would be off by
    // the zone's offset.
    second.tm_year = 70;
    second.tm_mday = 2;
    EXPECT_EQ(platform::utcMoment(second), std::time_t(86400));
    std::tm local{};
    EXPECT_TRUE(platform::localTime(std::time(nullptr), local));
    // 120 stands for the year 2020.
    EXPECT_GE(local.tm_year, 120);

    // Set through Qt, removed through the platform layer and looked up with getenv, so the removal
    // must reach the environment that the C library sees.
    ASSERT_TRUE(qputenv("TESSARON_PLATFORM_TEST", QByteArray("secret")));
    platform::removeEnvironmentVariable("TESSARON_PLATFORM_TEST");
    EXPECT_EQ(std::getenv("TESSARON_PLATFORM_TEST"), nullptr);
}

} // namespace
