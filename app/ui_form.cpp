// Ui_MainWindow's form reactions: the file chooser, the path button's label and the proxy section.
#include "app/ui_mainwindow.h"

#include "app/busywindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {
const char *const kInputLabel = "Input Excel File Path";
const char *const kOutputLabel = "Output Excel File Path";
} // namespace

void Ui_MainWindow::fileBrowse() {
    // The form takes no change while an operation works, by whatever path a click or a change arrives.
    if (BusyWindow::active())
        return;
    const bool input = ExcelPath_Btn->text() == QLatin1String(kInputLabel);
    const QString chosen = input ? QFileDialog::getOpenFileName() : QFileDialog::getSaveFileName();
    // The dialog answers with "/"; Windows users read and type paths with "\\".
    ExcelPath_Text->setText(QDir::toNativeSeparators(chosen));
}

void Ui_MainWindow::changeFileType() {
    if (BusyWindow::active())
        return;
    const QString operation = Operation_DrpDwn->currentText();
    const bool exports =
        operation == QLatin1String("Export Devices List") || operation == QLatin1String("Export Users List");
    ExcelPath_Btn->setText(QLatin1String(exports ? kOutputLabel : kInputLabel));
}

void Ui_MainWindow::proxySetup() {
    if (BusyWindow::active())
        return;
    const bool on = Proxy_CheckBox->isChecked();
    for (QWidget *widget :
         std::initializer_list<QWidget *>{Proxy_Host_Label, Proxy_Host_Text, Proxy_Port_Label, Proxy_Port_Text})
        widget->setEnabled(on);
    if (on) {
        Proxy_Credentials->setEnabled(true);
        return;
    }
    Proxy_Credentials->setChecked(false);
    Proxy_Credentials->setEnabled(false);
    for (QWidget *widget :
         std::initializer_list<QWidget *>{Proxy_User_Label, Proxy_User_Text, Proxy_Passwd_Label, Proxy_Passwd_Text})
        widget->setEnabled(false);
}

void Ui_MainWindow::proxyCredentialSetup() {
    if (BusyWindow::active())
        return;
    const bool on = Proxy_Credentials->isChecked();
    for (QWidget *widget :
         std::initializer_list<QWidget *>{Proxy_User_Label, Proxy_User_Text, Proxy_Passwd_Label, Proxy_Passwd_Text})
        widget->setEnabled(on);
}
