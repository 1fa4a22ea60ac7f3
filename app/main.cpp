// Entry point: the application, the main window and its form, then the event loop.
#include "app/ui_mainwindow.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QMainWindow window;
    Ui_MainWindow form(&window);
    window.show();
    return app.exec();
}
