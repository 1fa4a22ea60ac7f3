// Stand-in for the operations while they are being built; removed when they land.
#include "app/ui_mainwindow.h"

void Ui_MainWindow::createUsers() {}
void Ui_MainWindow::updateUsers() {}
void Ui_MainWindow::deleteUsers() {}
void Ui_MainWindow::expDeviceList() {}
void Ui_MainWindow::expUsersList() {}
