// What `cmake --install` puts on the machine, and the menu's launcher: it makes a folder of the user's own, puts the
// template workbook there on the folder's first start, and starts the utility inside it.
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Tests an installed copy of the program, not the build tree. installedPrefix() installs once into
// a temporary prefix, and the tests read or run what landed there. The launcher tests go through
// probedLauncher(), which sets up a second prefix around a copy of the launcher, and
// startFromTheMenu(), which runs it for a chosen home folder and returns what the console showed
// as a Started. Both prefixes are function-local statics shared by the tests, so a test must not
// change them; the launcher tests make temporary homes of their own.
const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
// Relative to the install prefix, so the same constants serve the expected file list, the
// installed files and the second prefix in probedLauncher().
const char *const kLauncher = "libexec/tessaron-utility/tessaron-utility-launcher";
const char *const kTemplate = "share/tessaron-utility/Tessaron Users Template.xlsx";

// Reads raw bytes. A file that cannot be opened gives an empty string, not an error, so a caller
// that compares two files must first make sure that one of them is not empty.
std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent folders first and replaces an existing file. The temporary stream closes at the
// end of its statement, so the content is written out before a caller sets permissions or runs the
// file.
void writeFile(const fs::path &path, const std::string &content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// One install of the build tree for the whole test program.
const fs::path &installedPrefix() {
    // Static because QTemporaryDir deletes its folder when it is destroyed; a plain local would
    // take the install away as the function returns.
    static QTemporaryDir root;
    // Runs on the first call, whichever test makes it. A failed install is reported in that test
    // alone, and later calls still return the path, so the other tests then fail on missing files.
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
    // The comparison is exact in both directions: a missing file fails it, and so does an extra
    // one, so a file added to the install rules has to be added here too.
    std::set<std::string> expected = {"bin/tessaron-utility",
                                      "bin/tessaron",
                                      "share/man/man1/tessaron.1.gz",
                                      "share/man/man1/tessaron-utility.1.gz",
                                      "share/bash-completion/completions/tessaron",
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

    // The bit for others matters because the install belongs to one user and is started by
    // different ones.
    for (const char *program : {"bin/tessaron-utility", "bin/tessaron", kLauncher})
        EXPECT_NE(fs::status(prefix / program).permissions() & fs::perms::others_exec, fs::perms::none) << program;
    for (int size : kIconSizes) {
        const QImage icon(QString::fromStdString(
            (prefix / "share/icons/hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
             "tessaron-utility.png")
                .string()));
        // An image that cannot be loaded has the size 0x0, so a missing or damaged icon fails here
        // as well as one of the wrong size.
        EXPECT_EQ(icon.size(), QSize(size, size));
    }
}

TEST(Install, DesktopEntryIsValidAndRunsTheLauncher) {
    const fs::path entry = installedPrefix() / "share/applications/tessaron-utility.desktop";
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start("desktop-file-validate", {QString::fromStdString(entry.string())});
    ASSERT_TRUE(validate.waitForFinished(30000)) << "desktop-file-validate did not run";
    const std::string verdict = validate.readAll().toStdString();
    EXPECT_EQ(validate.exitCode(), 0) << verdict;
    EXPECT_EQ(verdict, "") << "hints count too: two main categories show the entry twice in some menus";

    const std::string text = readFile(entry);
    // The newline in front ties the key to the start of a line, and the slash demands an absolute
    // path. The next check wants the launcher's path at the end of a line, with no arguments after
    // it.
    EXPECT_NE(text.find("\nExec=/"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(kLauncher) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=tessaron-utility\n"), std::string::npos) << text;
    // One main category: desktop-file-validate hints at two, and menus list the entry under each.
    EXPECT_NE(text.find("\nCategories=Utility;\n"), std::string::npos) << text;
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
        // A real copy, so that the launcher's own location lies in this prefix, beside the probe.
        // copy_file carries the permission bits over, so the copy stays executable.
        fs::copy_file(installedPrefix() / kLauncher, copy);
        fs::create_directory_symlink(installedPrefix() / "share", prefix / "share");
        fs::create_directories(prefix / "bin");
        // `pwd -P` prints the path with symbolic links resolved, which is why the tests compare it
        // with a canonical path. `exec` keeps the same process and output pipe, so what the
        // utility prints follows the probe's line on one console.
        writeFile(prefix / "bin/tessaron-utility", "#!/bin/sh\nprintf 'working folder: %s\\n' \"$(pwd -P)\"\nexec '" +
                                                       (installedPrefix() / "bin/tessaron-utility").string() +
                                                       "' \"$@\"\n");
        // writeFile() leaves the script without an execute bit, and the launcher could not start
        // it.
        fs::permissions(prefix / "bin/tessaron-utility", fs::perms::owner_all);
        return copy;
    }();
    return launcher;
}

// Starts the installed launcher for a user whose home is `home`, waits until the utility has shown which logo it
// loads (and, when given, the console line that holds `waitFor`), and returns the folder it runs in and its console.
struct Started {
    // Stays empty if the probe's line was not seen, for example when the launcher failed before it
    // reached the utility.
    fs::path workingDirectory;
    std::string logoLine;
    std::string console;
    // The state once the awaited output was read, before the process is killed.
    bool running = false;
};

Started startFromTheMenu(const fs::path &home, const std::function<void(QProcessEnvironment &)> &adjust = {},
                         const std::string &waitFor = {}, const QStringList &wrapper = {}) {
    QProcess utility;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Runs after the defaults are set, so a caller can replace or remove them, as the fallback
    // test does with HOME.
    if (adjust)
        adjust(env);
    utility.setProcessEnvironment(env);
    // Starts outside the home folder, so a working folder inside it proves that the launcher
    // changed there. The case without any home expects to find itself still in "/".
    utility.setWorkingDirectory("/");
    const QString launcher = QString::fromStdString(probedLauncher().string());
    // A wrapper is a program with its arguments, and the launcher's path is appended as the last
    // one. For {"unshare", ..., home} the shell script inside thus gets home as $0 and the
    // launcher as $1.
    if (wrapper.isEmpty())
        utility.start(launcher, QStringList());
    else
        utility.start(wrapper.front(), wrapper.mid(1) << launcher);
    Started started;
    if (!utility.waitForStarted(10000)) {
        ADD_FAILURE() << "the launcher did not start";
        return started;
    }
    QByteArray output;
    // Output can arrive in pieces, so the search covers all of it so far, and the newline after
    // the logo's name makes sure that line is complete. The wait ends the loop when it fails, on
    // exit or after 30 seconds without output. Standard output alone is searched; the error output
    // is kept for the failure message.
    while ((!output.contains("NewTessaronLogo.png\n") ||
            (!waitFor.empty() && !output.contains(QByteArray::fromStdString(waitFor)))) &&
           utility.waitForReadyRead(30000))
        output += utility.readAllStandardOutput();
    for (const QByteArray &line : output.split('\n')) {
        if (line.endsWith("NewTessaronLogo.png"))
            started.logoLine = line.toStdString();
        // The prefix is 16 characters long, its trailing space included, so mid(16) leaves the
        // bare path.
        if (line.startsWith("working folder: "))
            started.workingDirectory = line.mid(16).toStdString();
    }
    started.console = output.toStdString();
    // Must be read before kill(), which would make each start look like one that had ended.
    started.running = utility.state() == QProcess::Running;
    EXPECT_TRUE(started.running) << utility.readAllStandardError().toStdString();
    utility.kill();
    utility.waitForFinished(10000);
    return started;
}

struct FolderCase {
    const char *name;
    const char *userDirs; // ~/.config/user-dirs.dirs, or none
    // Whether ~/Documents is made before the start.
    bool documentsExist;
    const char *folder; // expected, relative to the home folder
};

// The folder goes into the documents folder when the file can be read, names a folder other than
// the home itself, and that folder exists. In the other cases it goes straight into the home. The
// last entry has an unclosed quote, so it falls back although Documents is there.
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
    // Without this, a missing template and a missing copy would both read as empty and compare
    // equal below.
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
        // The probe reports a resolved path, so the expected one is resolved too, in case the
        // temporary folder is reached through a link. The weak form also accepts a folder that was
        // not made, which then shows as a mismatch and not as an exception.
        EXPECT_EQ(started.workingDirectory, fs::weakly_canonical(folder));
        // Compared inside EXPECT_TRUE so that a failure does not print the bytes of two workbooks.
        EXPECT_TRUE(readFile(folder / "Tessaron Users Template.xlsx") == templateBytes) << "no copy of the template";
        // The folder holds no logo, so the utility shows the installed copy.
        EXPECT_EQ(started.logoLine, (prefix / "share/tessaron-utility/NewTessaronLogo.png").string());
    }
}

// When the folder cannot be made, the utility starts all the same and says why, since nobody sees the error output
// of a menu entry. The password database stands in a `getent` of the test's own on the PATH, so that no case
// touches the real home folder.
struct FallbackCase {
    const char *name;
    // Puts the obstacle into the home before the start; left empty when the case needs none.
    std::function<void(const fs::path &home)> prepare;
    // HomeSet keeps the value startFromTheMenu() gives; the other two are applied in its adjust
    // callback.
    enum { HomeSet, HomeEmpty, HomeUnset } homeVariable;
    bool passwdNamesHome; // the password database names the temporary home
    const char *runsIn;   // relative to the home folder, or absolute
    // Null marks the cases where the folder can be made after all, from the home the password
    // database names; the test then looks for the template in place of a message.
    const char *notice;   // a part of the console line that says why, or none
};

TEST(Install, LauncherThatCannotMakeTheFolderStartsTheUtilityAndSaysWhy) {
    const auto makeFile = [](const fs::path &home) { writeFile(home / "Tessaron Utility", "mine"); };
    const auto makeDanglingLink = [](const fs::path &home) {
        // The target does not exist, so a check that follows links finds nothing there, while
        // making a folder of that name still fails.
        fs::create_symlink(home / "gone", home / "Tessaron Utility");
    };
    const auto makeReadOnly = [](const fs::path &home) {
        // The home can be entered and listed, but nothing can be created in it.
        fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec);
    };
    // Who may write anywhere gets a home on a read-only mount of its own instead.
    const bool mayWriteAnywhere = geteuid() == 0;
    // Root is not held back by permission bits, so it needs a mount. Even root may be refused a
    // mount namespace, as in some containers, so a harmless command tries it first; a missing
    // `unshare` also gives a nonzero result.
    const bool privateMounts = mayWriteAnywhere && QProcess::execute("unshare", {"-m", "true"}) == 0;
    const FallbackCase cases[] = {
        {"file in the way", makeFile, FallbackCase::HomeSet, false, "", "something else of that name is in the way"},
        {"dangling link in the way", makeDanglingLink, FallbackCase::HomeSet, false, "",
         "something else of that name is in the way"},
        {"read-only home", makeReadOnly, FallbackCase::HomeSet, false, "", "cannot be made (mkdir: "},
        {"HOME unset", {}, FallbackCase::HomeUnset, true, "Tessaron Utility", nullptr},
        {"HOME empty", {}, FallbackCase::HomeEmpty, true, "Tessaron Utility", nullptr},
        {"no home anywhere", {}, FallbackCase::HomeEmpty, false, "/", "No home folder is known"},
    };
    // Remembered so that a folder that was there before the test is neither blamed on the launcher
    // nor deleted.
    const bool rootFolderBefore = fs::exists("/Tessaron Utility");
    for (const FallbackCase &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const fs::path home = fs::path(dir.path().toStdString()) / "home";
        const fs::path bin = fs::path(dir.path().toStdString()) / "bin";
        fs::create_directories(home);
        // Prints one passwd line with the home in the sixth field: `getent passwd 1000` gives
        // u:x:1000:1000::<home>:/bin/sh. The other form exits with 2, which is how getent reports
        // that a key was not found.
        writeFile(bin / "getent", c.passwdNamesHome ? "#!/bin/sh\necho \"u:x:$2:$2::" + home.string() + ":/bin/sh\"\n"
                                                    : "#!/bin/sh\nexit 2\n");
        fs::permissions(bin / "getent", fs::perms::owner_all);
        QStringList wrapper;
        // Recognised by its name, so this text and the entry in the table must change together.
        const bool readOnly = std::string(c.name) == "read-only home";
        if (readOnly && mayWriteAnywhere) {
            if (!privateMounts) {
                std::cout << "[ NOTE     ] " << c.name << ": not tried, no private mount namespace for root\n";
                continue;
            }
            // In a mount namespace of its own, the home ($0) is bound onto itself read-only and
            // the launcher ($1) then replaces the shell. The rest of the system does not see the
            // mount, and it goes when the process ends.
            wrapper = QStringList{"unshare",
                                  "-m",
                                  "sh",
                                  "-c",
                                  "mount -o bind,ro \"$0\" \"$0\" && exec \"$1\"",
                                  QString::fromStdString(home.string())};
        } else if (c.prepare) {
            c.prepare(home);
        }
        const Started started = startFromTheMenu(
            home,
            [&](QProcessEnvironment &env) {
                if (c.homeVariable == FallbackCase::HomeUnset)
                    env.remove("HOME");
                else if (c.homeVariable == FallbackCase::HomeEmpty)
                    env.insert("HOME", "");
                // Otherwise this variable would still point into the home and give the launcher a
                // path the HOME cases mean to withhold.
                env.remove("XDG_CONFIG_HOME");
                env.insert("PATH", QString::fromStdString(bin.string()) + ":" + env.value("PATH"));
            },
            c.notice ? c.notice : "", wrapper);
        // Gives write permission back before the checks, so that QTemporaryDir can delete the
        // folder at the end of the round.
        fs::permissions(home, fs::perms::owner_all);
        EXPECT_TRUE(started.running);
        // The empty string needs its own branch: home / "" would end in a slash and compare
        // unequal to home.
        EXPECT_EQ(started.workingDirectory, c.runsIn[0] == '/' ? fs::path(c.runsIn)
                                            : *c.runsIn == 0   ? home
                                                               : home / c.runsIn);
        if (c.notice) {
            EXPECT_NE(started.console.find(c.notice), std::string::npos) << started.console;
        } else {
            EXPECT_TRUE(fs::exists(home / "Tessaron Utility" / "Tessaron Users Template.xlsx"));
        }
        // Looked at after each case, while its trace is in scope, so the failure names the case
        // that made the folder; removing it keeps the next cases from being blamed.
        if (!rootFolderBefore && fs::exists("/Tessaron Utility")) {
            ADD_FAILURE() << "the launcher made /Tessaron Utility";
            fs::remove_all("/Tessaron Utility");
        }
    }
}

TEST(Install, LaterStartsLeaveTheFolderAsTheUserLeftIt) {
    QTemporaryDir dir;
    const fs::path home = dir.path().toStdString();
    const fs::path folder = home / "Tessaron Utility";
    // The first start makes the folder and brings the template, which the next line overwrites as
    // a user would.
    startFromTheMenu(home);
    writeFile(folder / "Tessaron Users Template.xlsx", "the user's own rows");
    // An empty file will do, since the check below looks at the path on the logo line and not at a
    // picture.
    writeFile(folder / "NewTessaronLogo.png", "");
    const Started again = startFromTheMenu(home);
    EXPECT_EQ(again.workingDirectory, fs::weakly_canonical(folder));
    EXPECT_TRUE(readFile(folder / "Tessaron Users Template.xlsx") == "the user's own rows") << "template replaced";
    EXPECT_EQ(again.logoLine, (folder / "NewTessaronLogo.png").string()); // the folder's own logo comes first

    // The folder itself stays, so this start is not its first and the missing template must be
    // left missing.
    fs::remove(folder / "Tessaron Users Template.xlsx");
    startFromTheMenu(home);
    EXPECT_FALSE(fs::exists(folder / "Tessaron Users Template.xlsx")); // only the folder's first start brings it
}

} // namespace

namespace {

// Returns standard output and error output together, so a test that expects "" also fails on a
// warning. Bash is named outright because the completion script needs its arrays.
std::string shell(const std::string &script, int *status = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("bash", {"-c", QString::fromStdString(script)});
    EXPECT_TRUE(process.waitForFinished(30000)) << script;
    if (status)
        *status = process.exitCode();
    return process.readAll().toStdString();
}

} // namespace

TEST(Install, TessaronRunsAndItsManPagesAndCompletionWork) {
    const fs::path &prefix = installedPrefix();
    int status = -1;
    const std::string version = shell("'" + (prefix / "bin/tessaron").string() + "' --version", &status);
    EXPECT_EQ(status, 0);
    // rfind with position 0 can match at the very start alone, so this means "begins with".
    EXPECT_EQ(version.rfind("tessaron ", 0), 0u) << version;

    // groff finds nothing to warn about, and each page names the other.
    for (const char *page : {"tessaron", "tessaron-utility"}) {
        const fs::path path = prefix / "share/man/man1" / (std::string(page) + ".1.gz");
        // `-ww` turns on all warnings and `-z` drops the formatted page, so what is left is what
        // groff complains about.
        EXPECT_EQ(shell("zcat '" + path.string() + "' | groff -man -Tutf8 -ww -z"), "") << page;
        const std::string text = shell("zcat '" + path.string() + "' | groff -man -Tutf8 | col -b");
        EXPECT_NE(text.find(std::string(page) == "tessaron" ? "tessaron-utility(1)" : "tessaron(1)"), std::string::npos)
            << text;
        // A placeholder left in the page would mean it was installed without the version filled
        // in.
        EXPECT_EQ(text.find("@PROJECT_VERSION@"), std::string::npos);
    }

    // The completion, with the two helpers of bash-completion stood in for.
    const std::string completion = (prefix / "share/bash-completion/completions/tessaron").string();
    const auto complete = [&](const std::string &line) {
        return shell("_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; "
                     "cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }; _filedir() { :; }; "
                     "source '" +
                     completion + "'; COMP_WORDS=(" + line +
                     "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                     "_tessaron; echo \"${COMPREPLY[*]}\"");
    };
    EXPECT_EQ(complete("tessaron ex"), "export-users export-devices\n");
    EXPECT_EQ(complete("tessaron check ''"), "create update delete\n");
    EXPECT_NE(complete("tessaron create --l").find("--log"), std::string::npos);
    // Flags depend on the command: --log is offered for create above, but nothing that starts with
    // --l is offered here.
    EXPECT_EQ(complete("tessaron export-users --l"), "\n");
    EXPECT_EQ(complete("tessaron delete --jo"), "--jobs\n");
    EXPECT_EQ(complete("tessaron update --re"), "--retry\n");
    EXPECT_EQ(complete("tessaron export-devices --re"), "\n");
    // The word before the cursor is --jobs, so its values are offered and not further flags.
    EXPECT_EQ(complete("tessaron create --jobs ''"), "1 2 4 8 16\n");
    EXPECT_EQ(complete("tessaron export-users --jo"), "\n");
    EXPECT_EQ(complete("tessaron export-devices --fr"), "--fresh-connections\n");
    EXPECT_EQ(complete("tessaron config --fr"), "\n");
    EXPECT_NE(complete("tessaron config --to").find("--token-stdin"), std::string::npos);
    EXPECT_EQ(complete("tessaron sy"), "sync sync-undo\n");
    EXPECT_EQ(complete("tessaron sync --absent ''"), "keep disable delete\n");
    // An option and its value earlier on the line must not stop later flags from being offered.
    EXPECT_EQ(complete("tessaron sync --absent delete --ap"), "--apply\n");
    EXPECT_EQ(complete("tessaron sync-undo --ap"), "\n");
    EXPECT_EQ(complete("tessaron create --ab"), "\n");
    EXPECT_EQ(complete("tessaron rec"), "recover\n");
    EXPECT_EQ(complete("tessaron recover --q"), "--quiet\n");
}
