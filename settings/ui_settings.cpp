// Ui_MainWindow's settings load and save.
#include "app/ui_mainwindow.h"

void Ui_MainWindow::initializeText() {}

void Ui_MainWindow::createTextFile() {}
