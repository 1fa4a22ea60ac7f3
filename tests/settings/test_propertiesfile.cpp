// Tests of the properties-file reader and writer.
#include "settings/propertiesfile.h"
#include "settings/settingserror.h"
#include "tests/settings/casename.h"
#include "tests/settings/lineends.h"
#include "tests/settings/ordinaryuser.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace {

// Checks how properties text is parsed, how entries are written back, and how files are loaded and
// saved. The tables feed single inputs through the parser or the writer, and written values are
// parsed again to prove that nothing was lost. Larger inputs try long continuation chains, many
// keys and arbitrary bytes. The tests on disk use a temporary folder for each test and look at
// what remains there after success and after failure, including files left over.
struct ReadCase {
    const char *name;
    std::string input;
    std::string key;
    std::optional<std::string> expected;
};

// GoogleTest prints a case with this operator; without one it would dump the object's raw bytes.
std::ostream &operator<<(std::ostream &out, const ReadCase &c) {
    return out << c.name;
}

class PropertiesRead : public testing::TestWithParam<ReadCase> {};

TEST_P(PropertiesRead, GivesTheValueOfTheKey) {
    const ReadCase &c = GetParam();
    // Compares optionals, so a key without a value, which gives "", stays distinct from an absent
    // key, which gives nothing.
    EXPECT_EQ(PropertiesFile::parse(c.input).value(c.key), c.expected);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Format, PropertiesRead,
    testing::Values(ReadCase{"equals", "a=b\n", "a", "b"}, ReadCase{"colon", "a:b", "a", "b"},
                    ReadCase{"white space", "a b", "a", "b"},
                    ReadCase{"blanks around the separator", "a \t= \f b", "a", "b"},
                    ReadCase{"only the first separator counts", "a = = b", "a", "= b"},
                    ReadCase{"separator right after the key keeps a second one", "a==b", "a", "=b"},
                    ReadCase{"leading blanks of the line", "   a=b", "a", "b"},
                    ReadCase{"trailing blanks kept", "a=b  ", "a", "b  "}, ReadCase{"key alone", "a", "a", ""},
                    ReadCase{"empty value", "a=\nb=1", "a", ""},
                    ReadCase{"comment lines", "#a=1\n!a=2\n  # a=3\na=4\n", "a", "4"},
                    ReadCase{"only comments", "# a=1\n! a=2", "a", std::nullopt},
                    ReadCase{"comment does not continue", "#c\\\na=1", "a", "1"},
                    ReadCase{"named escapes", "a=x\\ty\\nz\\r\\f\\\\", "a", "x\ty\nz\r\f\\"},
                    ReadCase{"other escaped characters stand for themselves", "a=\\q\\=\\:\\#\\!\\ ", "a", "q=:#! "},
                    ReadCase{"escaped blank in the key", "my\\ key=v", "my key", "v"},
                    ReadCase{"escaped separator in the key", "a\\=b\\:c=d", "a=b:c", "d"},
                    ReadCase{"continuation", "a=one\\\n    two", "a", "onetwo"},
                    ReadCase{"continuation with CR LF and CR", "a=one\\\r\n\t two\\\r  three\nb=1", "a", "onetwothree"},
                    ReadCase{"continued line is not a comment", "a=x\\\n  # y", "a", "x# y"},
                    ReadCase{"empty continuation line ends the value", "a=x\\\n\nb=y", "b", "y"},
                    ReadCase{"even backslashes do not continue", "a=end\\\\\nb=2", "a", "end\\"},
                    ReadCase{"backslash at the end of the file dropped", "a=last\\", "a", "last"},
                    ReadCase{"CR line ends", "a=1\rb=2\r", "b", "2"},
                    ReadCase{"Latin-1 bytes", "a=caf\xE9 \xA7\xFF", "a", "caf\u00e9 \u00a7\u00ff"},
                    ReadCase{"unicode escapes", "a=\\u00e9\\u20AC", "a", "\u00e9\u20ac"},
                    ReadCase{"surrogate pair", "a=\\uD83D\\uDE00", "a", "\U0001F600"},
                    ReadCase{"lone surrogate", "a=x\\uD83Dy", "a", "x\uFFFDy"},
                    ReadCase{"malformed unicode escape", "a=\\u12G4", "a", "u12G4"},
                    ReadCase{"unicode escape in the key", "k\\u00e9y=v", "k\u00e9y", "v"},
                    ReadCase{"repeated key: last wins", "a=1\nb=x\na=2\n", "a", "2"},
                    ReadCase{"NUL byte kept", "a=x\0y"s, "a", "x\0y"s}),
    CaseName());

// The third line changes the value of "a" but not its place: the entries are a=3, b=2, not b=2,
// a=3.
TEST(PropertiesFile, RepeatedKeyKeepsItsFirstPlace) {
    const PropertiesFile file = PropertiesFile::parse("a=1\nb=2\na=3\n");
    ASSERT_EQ(file.entries().size(), 2u);
    EXPECT_EQ(file.entries()[0], std::make_pair("a"s, "3"s));
}

// Many keys, many repeats: every value and the first place of each key survive (and it reads in linear time).
TEST(PropertiesFile, ManyKeysWithRepeats) {
    constexpr int kKeys = 80000;
    std::string bytes;
    for (int i = 0; i < kKeys; ++i)
        bytes += "cloud.key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
    // Repeats each seventh key after all the first ones, so key14 ends as "again14" while key15
    // keeps "value15".
    for (int i = 0; i < kKeys; i += 7)
        bytes += "cloud.key" + std::to_string(i) + "=again" + std::to_string(i) + "\n";
    const PropertiesFile file = PropertiesFile::parse(bytes);
    ASSERT_EQ(file.entries().size(), static_cast<size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i) {
        const std::string key = "cloud.key" + std::to_string(i);
        // Asserts instead of expecting, so that a fault stops at the first wrong key and does not
        // print up to 80000 failures.
        ASSERT_EQ(file.entries()[i].first, key);
        ASSERT_EQ(file.value(key), (i % 7 == 0 ? "again" : "value") + std::to_string(i)) << key;
    }
    // A common prefix of all the keys is not itself a key.
    EXPECT_FALSE(file.contains("cloud.key"));
}

// One large input with the complete value that key "a" must have. It has no printing operator,
// unlike the other case types.
struct ChainCase {
    const char *name;
    std::string input;
    std::string value;
};

std::string repeated(const std::string &piece, int times) {
    std::string out;
    // The cast makes the product a size_t, and reserving the full size first spares repeated
    // reallocation.
    out.reserve(piece.size() * static_cast<size_t>(times));
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

class PropertiesChain : public testing::TestWithParam<ChainCase> {};

TEST_P(PropertiesChain, LongContinuationChainsAndHugeValuesReadWhole) {
    const ChainCase &c = GetParam();
    const PropertiesFile file = PropertiesFile::parse(c.input);
    const std::optional<std::string> value = file.value("a");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->size(), c.value.size());
    // Compares inside EXPECT_TRUE, so a mismatch reports only true or false; EXPECT_EQ would print
    // megabytes of text. The size check above gives the useful number.
    EXPECT_TRUE(*value == c.value);
    // A chain that broke off early would leave its remaining lines behind as entries of their own.
    EXPECT_EQ(file.entries().size(), 1u);
}

// In the first row each "x" is followed by a backslash, a line end and two blanks, all of which
// vanish, leaving 100000 times "x" and then "end". The third row joins nothing but empty lines up
// to the end of the input, so its value is empty. In the last row each byte E9 grows to two bytes
// of UTF-8, so 8 MiB of input gives a value of 16 MiB.
INSTANTIATE_TEST_SUITE_P(
    Hostile, PropertiesChain,
    testing::Values(ChainCase{"one hundred thousand continued lines", "a=" + repeated("x\\\n  ", 100000) + "end",
                              repeated("x", 100000) + "end"},
                    // Lines of three backslashes: each continues and leaves one escaped backslash behind.
                    ChainCase{"continued lines of backslashes", "a=" + repeated("\\\\\\\n", 50000) + "end",
                              repeated("\\", 50000) + "end"},
                    ChainCase{"continuation into the end of the file", "a=" + repeated("\\\n", 100000), ""},
                    ChainCase{"an 8 MiB value", "a=" + std::string(8 << 20, '\xE9'), repeated("\u00e9", 8 << 20)}),
    CaseName());

// Every byte value, in keys and values, with line ends and escapes in between: the entries read back as written.
TEST(PropertiesFile, ArbitraryBytesReadBackAfterWriting) {
    std::string bytes;
    for (int round = 0; round < 4; ++round) {
        // As 37 is odd, b * 37 takes each of the 256 byte values once in a round, in a scattered
        // order. The added 11 per round only shifts the start, to 0, 11, 22 and 33, so the bytes
        // are the same on each run.
        for (int b = 0; b < 256; ++b)
            bytes += static_cast<char>((b * 37 + round * 11) & 0xFF);
    }
    const PropertiesFile file = PropertiesFile::parse(bytes);
    // Without this check two empty lists would compare equal and prove nothing.
    EXPECT_FALSE(file.entries().empty());
    // Compares entries and not bytes, because comments, separators and the spelling of escapes do
    // not survive a rewrite.
    EXPECT_EQ(PropertiesFile::parse(file.serialize()).entries(), file.entries());
}

// One value and its escaped form, without the "k=" before it and the line end after it.
struct WriteCase {
    const char *name;
    std::string value;
    std::string written;
};

// Names the case in GoogleTest's output, as for the read cases.
std::ostream &operator<<(std::ostream &out, const WriteCase &c) {
    return out << c.name;
}

class PropertiesWrite : public testing::TestWithParam<WriteCase> {};

// The exact escaping, and that the written value reads back as it was.
TEST_P(PropertiesWrite, EscapesOnlyWhatWouldBeMisreadAndReadsBack) {
    const WriteCase &c = GetParam();
    PropertiesFile file;
    file.set("k", c.value);
    const std::string bytes = file.serialize();
    // The line end differs by platform, so it is added here and not in the table. Comparing all
    // the bytes also shows that the writer puts no header or comment before the entry.
    EXPECT_EQ(bytes, "k=" + c.written + kSettingsLineEnd);
    EXPECT_EQ(PropertiesFile::parse(bytes).value("k"), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    HostileValues, PropertiesWrite,
    testing::Values(WriteCase{"plain", "acme", "acme"}, WriteCase{"address", "10.0.0.5", "10.0.0.5"},
                    WriteCase{"url", "https://acme.example:8443/a?b=c#d", "https://acme.example:8443/a?b=c#d"},
                    WriteCase{"empty", "", ""}, WriteCase{"backslashes", "C:\\dir\\x\\", "C:\\\\dir\\\\x\\\\"},
                    WriteCase{"escape lookalike", "\\u0041\\n", "\\\\u0041\\\\n"},
                    WriteCase{"leading equals", "=x", "\\=x"}, WriteCase{"leading colon", ":x", "\\:x"},
                    WriteCase{"leading hash and bang", "#x", "#x"}, WriteCase{"leading bang", "!x", "!x"},
                    WriteCase{"leading blanks", "  x y ", "\\  x y "},
                    WriteCase{"line ends and tabs", "a\nb\r\nc\td\fe", "a\\nb\\r\\nc\\td\\fe"},
                    WriteCase{"Latin-1 as bytes", "caf\u00e9 \u00ff", "caf\xE9 \xFF"},
                    WriteCase{"outside Latin-1", "\u20ac \u4e2d", "\\u20AC \\u4E2D"},
                    WriteCase{"emoji", "x\U0001F600", "x\\uD83D\\uDE00"},
                    WriteCase{"control characters", "a\x01\x7F\u0085", "a\\u0001\\u007F\\u0085"}),
    CaseName());

TEST(PropertiesFile, HostileKeysReadBack) {
    // Each key would be misread if written bare: "#key" as a comment, "my key" as key "my" with
    // the value "key=v", and " x" without its blank.
    for (const std::string key : {"my key", "#key", "!key", "a=b:c", " x", "k\u00e9y\U0001F600", "a\\b"}) {
        PropertiesFile file;
        file.set(key, "v");
        // A second entry shows that the odd key neither swallows the next line nor spills into it.
        file.set("after", "w");
        const PropertiesFile back = PropertiesFile::parse(file.serialize());
        EXPECT_EQ(back.entries(), file.entries()) << file.serialize();
    }
}

TEST(PropertiesFile, MalformedUtf8IsWrittenAsReplacementCharacter) {
    PropertiesFile file;
    // C3 opens a two-byte sequence but "(" cannot continue it, so C3 alone is replaced and the
    // bracket is kept. FF occurs nowhere in UTF-8 and is replaced as well.
    file.set("k", "a\xC3(b\xFF");
    EXPECT_EQ(PropertiesFile::parse(file.serialize()).value("k"), "a\uFFFD(b\uFFFD");
}

// Gives each test an empty temporary folder, removed with its contents when the fixture goes, and
// helpers that read and write files there without the code under test.
class PropertiesSave : public testing::Test {
protected:
    std::string path(const char *name = "AdminCreds.properties") const {
        return (m_dir.path() + "/" + name).toStdString();
    }
    static std::string contents(const std::string &file) {
        std::ifstream in(file, std::ios::binary);
        return withLfLineEnds({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    }
    static void writeRaw(const std::string &file, const std::string &bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // Counts hidden files too, as a temporary file left by a save may have a name that starts with
    // a dot. Directories do not count.
    int fileCount() const { return static_cast<int>(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).size()); }

    QTemporaryDir m_dir;
};

TEST_F(PropertiesSave, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    writeRaw(path(), "# old comment\nold=1\ncloud.url=old\n");
    PropertiesFile file;
    file.set("cloud.url", "new");
    file.save(path());
    EXPECT_EQ(contents(path()), "cloud.url=new\n");
    // Only the saved file itself may be left in the folder.
    EXPECT_EQ(fileCount(), 1);
    EXPECT_EQ(PropertiesFile::load(path()).entries(), file.entries());
}

#ifndef _WIN32 // a file size limit is a POSIX rlimit
TEST_F(PropertiesSave, FailureMidWriteLeavesTheEarlierFileWhole) {
    writeRaw(path(), "cloud.url=old\n");
    PropertiesFile file;
    // The serialized line is over 4000 bytes long, far above the limit of 100 set below, so the
    // write is sure to hit it.
    file.set("cloud.url", std::string(4096, 'x'));

    // A file-size limit makes the write fail part-way, for any user (root included).
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // By default SIGXFSZ ends the process when the limit is passed. Ignored, it lets the write
    // fail with an error that the code under test can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // Lowers only the soft limit. The hard limit stays, so that the earlier value can be restored
    // without privileges.
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is only noted here and checked once the limit is lifted, because the limit holds
    // for the whole process and so also for test output that goes to a file.
    bool threw = false;
    try {
        file.save(path());
    } catch (const SettingsError &) {
        threw = true;
    }
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(threw);
    // The old content has to be there in full: neither emptied nor cut off at 100 bytes.
    EXPECT_EQ(contents(path()), "cloud.url=old\n");
    EXPECT_EQ(fileCount(), 1);
}
#endif

#ifndef _WIN32 // POSIX permissions: Windows files have no mode bits to take away, and no FIFOs
TEST_F(PropertiesSave, UnwritableOrUnreadableFileThrows) {
    // The directory takes the very name that path() gives by default, so saving and loading both
    // meet it in place of a file.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("AdminCreds.properties"));
    EXPECT_THROW(PropertiesFile().save(path()), SettingsError);
    EXPECT_THROW(PropertiesFile::load(path()), SettingsError);
    // At this level an absent file is an error, unlike in loadFormSettings, which returns nothing
    // for it.
    EXPECT_THROW(PropertiesFile::load(path("missing.properties")), SettingsError);
}
#endif

#ifndef _WIN32 // Windows has no FIFOs
// A writer that opens a FIFO after a while, so that a reader stuck in opening it comes free: the test then fails
// instead of hanging.
class FifoRescue {
public:
    // Starts the thread at once with its own copy of the path and the future of m_stop, so it does
    // not reach back into the object.
    explicit FifoRescue(std::string path)
        : m_thread([path = std::move(path), stop = m_stop.get_future()] {
              if (stop.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
                  // With O_NONBLOCK this open fails at once when nobody is reading, so the rescue
                  // cannot get stuck itself. If a reader is waiting, the open succeeds and frees
                  // it, and the close that follows gives it the end of the file.
                  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                  if (fd >= 0)
                      ::close(fd);
              }
          }) {}
    ~FifoRescue() {
        // Wakes the thread before joining it, so a case that passes does not sit out the five
        // seconds.
        m_stop.set_value();
        m_thread.join();
    }

private:
    // Must stay declared before m_thread: members are initialised in this order, and the thread's
    // initialiser already takes the future from this promise.
    std::promise<void> m_stop;
    std::thread m_thread;
};

TEST_F(PropertiesSave, OnlyARegularFileIsReadAndAFifoIsNotWaitedFor) {
    ASSERT_EQ(mkfifo(path("fifo.properties").c_str(), 0600), 0);
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("dir.properties"));
    // /dev/null is a device that opens without waiting, so it shows that the kind of file is
    // tested and not merely whether opening it blocks. A directory gets a reason of its own.
    const std::pair<std::string, std::string> cases[] = {{path("fifo.properties"), "it is not a regular file"},
                                                         {"/dev/null", "it is not a regular file"},
                                                         {path("dir.properties"), "it is a directory"}};
    for (const auto &[file, reason] : cases) {
        // A new rescue for each case, so the five seconds start afresh. It watches the FIFO in
        // each case, though only the first one reads from it.
        FifoRescue rescue(path("fifo.properties"));
        try {
            PropertiesFile::load(file);
            ADD_FAILURE() << "read " << file;
        } catch (const SettingsError &error) {
            EXPECT_EQ(std::string(error.what()), "Cannot read the settings file " + file + ": " + reason);
        }
    }
}
#endif

TEST_F(PropertiesSave, FileLargerThanAnySettingsIsRefused) {
    writeRaw(path(), "a=b\n");
    // Grows the file with NUL bytes to 16777217, one byte over the limit, without building that
    // much text in the test.
    std::filesystem::resize_file(path(), (16 << 20) + 1);
    try {
        PropertiesFile::load(path());
        ADD_FAILURE() << "read a file of 16 MiB and more";
    } catch (const SettingsError &error) {
        EXPECT_EQ(std::string(error.what()), "Cannot read the settings file " + path() + ": it is larger than 16 MiB");
    }
    // Exactly 16 MiB is still accepted, so the limit itself belongs to the allowed sizes.
    std::filesystem::resize_file(path(), 16 << 20);
    const PropertiesFile largest = PropertiesFile::load(path());
    EXPECT_EQ(largest.value("a"), "b");
    ASSERT_EQ(largest.entries().size(), 2u);
    // After the four bytes of "a=b" and its line end come only NULs. They hold no separator and no
    // line end, so they form a single key of 16777216 - 4 = 16777212 characters.
    EXPECT_EQ(largest.entries()[1].first.size(), static_cast<size_t>((16 << 20) - 4));
}

#ifndef _WIN32 // POSIX permissions: Windows files have no mode bits to take away
// A folder that takes no new file: a writable file there is written in place, a read-only one is left alone.
TEST_F(PropertiesSave, FileInReadOnlyFolder) {
    // Both files have to be written now, while the folder still takes new ones.
    writeRaw(path(), "cloud.url=old\n");
    writeRaw(path("readonly.properties"), "cloud.url=kept\n");
    using std::filesystem::perms;
    // Writable for others as well, because in a run as root the save acts as a user who owns
    // neither file.
    std::filesystem::permissions(path(), perms::owner_read | perms::owner_write | perms::group_read |
                                             perms::group_write | perms::others_read | perms::others_write);
    std::filesystem::permissions(path("readonly.properties"),
                                 perms::owner_read | perms::group_read | perms::others_read);
    // Reading and entering stay allowed but creating does not. The bits for others matter here
    // too, as QTemporaryDir makes its folder accessible to the owner alone.
    std::filesystem::permissions(m_dir.path().toStdString(), perms::owner_read | perms::owner_exec | perms::group_read |
                                                                 perms::group_exec | perms::others_read |
                                                                 perms::others_exec);
    PropertiesFile file;
    file.set("cloud.url", "new");
    bool savedInPlace = false;
    bool readOnlyRefused = false;
    {
        // The scope limits the changed identity to the two saves; it has to end before the
        // permissions are restored below, which needs the folder's owner or root.
        FileAccessAsOrdinaryUser ordinaryUser;
        try {
            file.save(path());
            savedInPlace = true;
        } catch (const SettingsError &error) {
            ADD_FAILURE() << error.what();
        }
        try {
            file.save(path("readonly.properties"));
        } catch (const SettingsError &) {
            readOnlyRefused = true;
        }
    }
    // Gives the folder its write permission back, without which an ordinary user could not delete
    // its files and the temporary folder would stay behind.
    std::filesystem::permissions(m_dir.path().toStdString(), perms::owner_all);

    EXPECT_TRUE(savedInPlace);
    EXPECT_EQ(contents(path()), "cloud.url=new\n");
    EXPECT_TRUE(readOnlyRefused);
    EXPECT_EQ(contents(path("readonly.properties")), "cloud.url=kept\n");
    // Just the two files from the start: the failed attempt on the read-only one left nothing
    // beside them.
    EXPECT_EQ(fileCount(), 2);
}
#endif

} // namespace
