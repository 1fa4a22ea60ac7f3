// Helpers shared by the tests.
#include "tests/support/testsupport.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

// The old directory is read in the initialiser, before the body switches away from it; m_dir is
// declared first, so the temporary folder already exists by then.
ScopedWorkDir::ScopedWorkDir() : m_previous(std::filesystem::current_path()) {
    std::filesystem::current_path(m_dir.path().toStdString());
}

// The body runs before the members are destroyed, so the process has left the folder when
// QTemporaryDir deletes it. The error_code overload keeps the destructor from throwing.
ScopedWorkDir::~ScopedWorkDir() {
    std::error_code ignored;
    std::filesystem::current_path(m_previous, ignored);
}

// The timer fires inside the event loop that a modal dialog runs while `action` is blocked on it.
// Dialogs other than QMessageBox are recorded too, with only `seen` and `className` filled in.
std::vector<SeenDialog> runAnsweringDialogs(const std::function<void()> &action,
                                            const std::function<void(QWidget *)> &handler) {
    std::vector<SeenDialog> seen;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        // Handlers close the dialog at once, so a visible modal widget is always a new dialog.
        if (!modal || !modal->isVisible())
            return;
        SeenDialog dialog;
        dialog.seen = true;
        dialog.className = modal->metaObject()->className();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            dialog.title = box->windowTitle();
            dialog.text = box->text();
            dialog.details = box->informativeText();
            dialog.detailedText = box->detailedText();
            dialog.icon = box->icon();
        }
        seen.push_back(dialog);
        if (handler)
            handler(modal);
        else
            modal->close();
    });
    timer.start();
    action();
    timer.stop();
    return seen;
}

std::filesystem::path copyFixture(const std::string &relativeName, const std::filesystem::path &toDir) {
    const std::filesystem::path source = std::filesystem::path(TESSARON_TEST_DATA) / relativeName;
    const std::filesystem::path target = toDir / source.filename();
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    // copy_file carries the permissions over as well, so a read-only fixture would otherwise give
    // a copy the test cannot change.
    std::filesystem::permissions(target, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    return target;
}
