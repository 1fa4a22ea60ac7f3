// Entry point: the application, the main window and its form, then the event loop.
#include "app/startupnotice.h"
#include "app/ui_mainwindow.h"
#include "platform/processguard.h"

#include <QApplication>
#include <QMainWindow>

#include <cstdio>

int main(int argc, char *argv[]) {
    // Before any secret is read: a crash must not leave the token or a password in a core file.
    if (!disableCoreDumps())
        std::perror("Core dumps could not be turned off");
    QApplication app(argc, argv);
    QMainWindow window;
    Ui_MainWindow form(&window);
    form.showStartupNotice(takeStartupNotice());
    window.show();
    return app.exec();
}
