// Entry point: the application, the main window and its form, then the event loop.
#include "app/startupnotice.h"
#include "app/ui_mainwindow.h"
#include "app/workfolder.h"
#include "platform/processguard.h"

#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QStandardPaths>

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[]) {
    // Before any secret is read: a crash must not leave the token or a password in a core file.
    if (!disableCoreDumps())
        std::perror("Core dumps could not be turned off");
    // The Start-menu entry's argument: the utility works in its folder of the user's documents.
    const bool menuStart = argc == 2 && std::strcmp(argv[1], kWorkFolderArgument) == 0;
    if (menuStart)
        argc = 1;
#ifdef Q_OS_WIN
    // Windows desktops run at 125 and 150 % as often as at 100: the fixed form grows with its fonts, by the exact
    // factor, so no caption is cut and no field overlaps another.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif
    QApplication app(argc, argv);
    std::string notice = takeStartupNotice();
    if (menuStart) {
        const QString templateWorkbook =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Tessaron Users Template.xlsx"));
        notice = enterWorkFolder(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), QDir::homePath(),
                                 templateWorkbook);
    }
    QMainWindow window;
    Ui_MainWindow form(&window);
    form.showStartupNotice(notice);
    window.show();
    form.offerPendingJournals();
    return app.exec();
}
