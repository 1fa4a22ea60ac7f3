// What `cmake --install` puts on the machine, and the menu's launcher: it makes a folder of the user's own, puts the
// template workbook there on the folder's first start, and starts the utility inside it.
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace fs = std::filesystem;

namespace {

const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
const char *const kLauncher = "libexec/tessaron-utility/tessaron-utility-launcher";
const char *const kTemplate = "share/tessaron-utility/Tessaron Users Template.xlsx";

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path &path, const std::string &content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// One install of the build tree for the whole test program.
const fs::path &installedPrefix() {
    static QTemporaryDir root;
    static const fs::path prefix = [] {
        const fs::path path = fs::path(root.path().toStdString()) / "usr";
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", QString::fromStdString(path.string())});
        const bool done = install.waitForFinished(120000);
        const QByteArray output = install.readAll();
        EXPECT_TRUE(done && install.exitCode() == 0) << output.toStdString();
        return path;
    }();
    return prefix;
}

TEST(Install, PutsTheProgramItsMenuEntryTemplateAndDocumentsAndNothingElse) {
    const fs::path &prefix = installedPrefix();
    std::set<std::string> expected = {"bin/tessaron-utility",
                                      kLauncher,
                                      "share/applications/tessaron-utility.desktop",
                                      kTemplate,
                                      "share/tessaron-utility/NewTessaronLogo.png",
                                      "share/doc/tessaron-utility/README.md",
                                      "share/doc/tessaron-utility/copyright"};
    for (int size : kIconSizes)
        expected.insert("share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                        "/apps/tessaron-utility.png");
    std::set<std::string> installed;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(prefix))
        if (!entry.is_directory())
            installed.insert(fs::relative(entry.path(), prefix).string());
    EXPECT_EQ(installed, expected);

    for (const char *program : {"bin/tessaron-utility", kLauncher})
        EXPECT_NE(fs::status(prefix / program).permissions() & fs::perms::others_exec, fs::perms::none) << program;
    for (int size : kIconSizes) {
        const QImage icon(QString::fromStdString(
            (prefix / "share/icons/hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
             "tessaron-utility.png")
                .string()));
        EXPECT_EQ(icon.size(), QSize(size, size));
    }
}

TEST(Install, DesktopEntryIsValidAndRunsTheLauncher) {
    const fs::path entry = installedPrefix() / "share/applications/tessaron-utility.desktop";
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start("desktop-file-validate", {QString::fromStdString(entry.string())});
    ASSERT_TRUE(validate.waitForFinished(30000)) << "desktop-file-validate did not run";
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();

    const std::string text = readFile(entry);
    EXPECT_NE(text.find("\nExec=/"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(kLauncher) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=tessaron-utility\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nCategories=Office;Utility;\n"), std::string::npos) << text;
}

// The installed launcher beside a probe in the utility's place that prints its working folder and then hands its
// process over to the installed utility. The utility makes itself non-dumpable, so only root could read its folder
// from /proc; the probe tells it to any user.
const fs::path &probedLauncher() {
    static QTemporaryDir root;
    static const fs::path launcher = [] {
        const fs::path prefix = fs::path(root.path().toStdString()) / "usr";
        const fs::path copy = prefix / kLauncher;
        fs::create_directories(copy.parent_path());
        fs::copy_file(installedPrefix() / kLauncher, copy);
        fs::create_directory_symlink(installedPrefix() / "share", prefix / "share");
        fs::create_directories(prefix / "bin");
        writeFile(prefix / "bin/tessaron-utility", "#!/bin/sh\nprintf 'working folder: %s\\n' \"$(pwd -P)\"\nexec '" +
                                                       (installedPrefix() / "bin/tessaron-utility").string() +
                                                       "' \"$@\"\n");
        fs::permissions(prefix / "bin/tessaron-utility", fs::perms::owner_all);
        return copy;
    }();
    return launcher;
}

// Starts the installed launcher for a user whose home is `home`, waits until the utility has shown which logo it
// loads, and returns the folder it runs in and that console line.
struct Started {
    fs::path workingDirectory;
    std::string logoLine;
};

Started startFromTheMenu(const fs::path &home) {
    QProcess utility;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    utility.setProcessEnvironment(env);
    utility.setWorkingDirectory("/");
    utility.start(QString::fromStdString(probedLauncher().string()), QStringList());
    Started started;
    if (!utility.waitForStarted(10000)) {
        ADD_FAILURE() << "the launcher did not start";
        return started;
    }
    QByteArray output;
    while (!output.contains("NewTessaronLogo.png\n") && utility.waitForReadyRead(30000))
        output += utility.readAllStandardOutput();
    for (const QByteArray &line : output.split('\n')) {
        if (line.endsWith("NewTessaronLogo.png"))
            started.logoLine = line.toStdString();
        if (line.startsWith("working folder: "))
            started.workingDirectory = line.mid(16).toStdString();
    }
    EXPECT_EQ(utility.state(), QProcess::Running) << utility.readAllStandardError().toStdString();
    utility.kill();
    utility.waitForFinished(10000);
    return started;
}

struct FolderCase {
    const char *name;
    const char *userDirs; // ~/.config/user-dirs.dirs, or none
    bool documentsExist;
    const char *folder; // expected, relative to the home folder
};

const FolderCase kFolderCases[] = {
    {"no user folders named", nullptr, false, "Tessaron Utility"},
    {"documents folder named and present", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", true,
     "Documents/Tessaron Utility"},
    {"documents folder named but missing", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", false, "Tessaron Utility"},
    {"documents folder switched off", "XDG_DOCUMENTS_DIR=\"$HOME\"\n", false, "Tessaron Utility"},
    {"unreadable user folders file", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\n(", true, "Tessaron Utility"},
};

TEST(Install, LauncherStartsTheUtilityInAFolderOfTheUsersWithTheTemplate) {
    const fs::path &prefix = installedPrefix();
    const std::string templateBytes = readFile(prefix / kTemplate);
    ASSERT_FALSE(templateBytes.empty());
    for (const FolderCase &c : kFolderCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const fs::path home = dir.path().toStdString();
        if (c.userDirs)
            writeFile(home / ".config/user-dirs.dirs", c.userDirs);
        if (c.documentsExist)
            fs::create_directory(home / "Documents");

        const Started started = startFromTheMenu(home);
        const fs::path folder = home / c.folder;
        EXPECT_EQ(started.workingDirectory, fs::weakly_canonical(folder));
        EXPECT_TRUE(readFile(folder / "Tessaron Users Template.xlsx") == templateBytes) << "no copy of the template";
        // The folder holds no logo, so the utility shows the installed copy.
        EXPECT_EQ(started.logoLine, (prefix / "share/tessaron-utility/NewTessaronLogo.png").string());
    }
}

TEST(Install, LaterStartsLeaveTheFolderAsTheUserLeftIt) {
    QTemporaryDir dir;
    const fs::path home = dir.path().toStdString();
    const fs::path folder = home / "Tessaron Utility";
    startFromTheMenu(home);
    writeFile(folder / "Tessaron Users Template.xlsx", "the user's own rows");
    writeFile(folder / "NewTessaronLogo.png", "");
    const Started again = startFromTheMenu(home);
    EXPECT_EQ(again.workingDirectory, fs::weakly_canonical(folder));
    EXPECT_TRUE(readFile(folder / "Tessaron Users Template.xlsx") == "the user's own rows") << "template replaced";
    EXPECT_EQ(again.logoLine, (folder / "NewTessaronLogo.png").string()); // the folder's own logo comes first

    fs::remove(folder / "Tessaron Users Template.xlsx");
    startFromTheMenu(home);
    EXPECT_FALSE(fs::exists(folder / "Tessaron Users Template.xlsx")); // only the folder's first start brings it
}

} // namespace
