// Ui_MainWindow's console and error log, masked against the secrets the form holds right now.
#include "app/ui_mainwindow.h"

#include "operations/diagnostics.h"
#include "service/masking.h"

#include <QLineEdit>

// Collects the secrets afresh before each console line or error record, so that a token or
// password edited since the last write is masked too.
void Ui_MainWindow::console(const std::string &line) {
    m_diagnostics->setSecrets(currentSecrets());
    m_diagnostics->console(line);
}

void Ui_MainWindow::logException(const std::exception &error) {
    m_diagnostics->setSecrets(currentSecrets());
    m_diagnostics->errorRecord(error);
}

// Replaces the earlier extra secrets rather than adding to them; the next write picks them up
// through currentSecrets().
void Ui_MainWindow::setExtraSecrets(std::vector<std::string> secrets) {
    m_extraSecrets = std::move(secrets);
}

std::vector<std::string> Ui_MainWindow::currentSecrets() const {
    std::vector<std::string> secrets = m_extraSecrets;
    // Each source is read only if it is set.
    if (adminSecToken)
        secrets.push_back(*adminSecToken);
    if (AdminSecToken_Text)
        secrets.push_back(AdminSecToken_Text->text().toStdString());
    if (Proxy_Passwd_Text)
        secrets.push_back(Proxy_Passwd_Text->text().toStdString());
    return secretVariants(secrets);
}
