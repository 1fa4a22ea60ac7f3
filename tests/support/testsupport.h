// Helpers shared by the tests: a scoped working directory and an answerer for modal dialogs.
// Linking tessaron_test_support also gives the test a main() that makes a QApplication before the tests run.
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <filesystem>
#include <functional>
#include <string>

// Makes a fresh temporary directory the working directory for the lifetime of the object.
class ScopedWorkDir {
public:
    ScopedWorkDir();
    ~ScopedWorkDir();
    ScopedWorkDir(const ScopedWorkDir &) = delete;
    ScopedWorkDir &operator=(const ScopedWorkDir &) = delete;

    std::filesystem::path path() const { return m_dir.path().toStdString(); }
    std::filesystem::path file(const std::string &name) const { return path() / name; }

private:
    QTemporaryDir m_dir;
    std::filesystem::path m_previous;
};

// What a modal message box showed when it was answered.
struct SeenDialog {
    bool seen = false;
    QString title;
    QString text;
    QString details;      // the informative text, the box's second paragraph
    QString detailedText; // behind "Show Details..."
    int icon = 0;         // QMessageBox::Icon
    QString className;
};

// Watches for modal dialogs while `action` runs and closes each one as it appears (or passes it to
// `handler`, which must close it). Returns every message box seen, in order.
std::vector<SeenDialog> runAnsweringDialogs(const std::function<void()> &action,
                                            const std::function<void(QWidget *)> &handler = {});

// Copies a file from tests/data into the directory and returns the copy's path.
std::filesystem::path copyFixture(const std::string &relativeName, const std::filesystem::path &toDir);
