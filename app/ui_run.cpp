// Ui_MainWindow's Run command and its three dialogs.
#include "app/ui_mainwindow.h"

#include "app/busywindow.h"
#include "operations/diagnostics.h"
#include "service/masking.h"
#include "text/utf8.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>

#include <algorithm>

namespace {
const char *const kErrorLogFile = "info.log";

// Far more than a reason needs (a sheet's fault list included); the console and info.log have it whole.
constexpr std::size_t kMaxReasonCharacters = 20000;

// Every dialog text is plain text: a path or a server's words that look like markup are shown as they are. The
// reason, if any, is the box's detailed text, behind "Show Details...".
void showDialog(QMessageBox &box, QMessageBox::Icon icon, const QString &title, const std::string &text,
                const std::string &details = std::string(), const std::string &reason = std::string()) {
    box.setIcon(icon);
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(text));
    box.setInformativeText(QString::fromStdString(details));
    box.setDetailedText(QString::fromStdString(reason));
    box.setWindowTitle(title);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}
} // namespace

void Ui_MainWindow::runScript() {
    if (!acceptRun())
        return;

    using Operation = void (Ui_MainWindow::*)();
    const std::pair<const char *, Operation> operations[] = {
        {"Create Users", &Ui_MainWindow::createUsers},       {"Update Users", &Ui_MainWindow::updateUsers},
        {"Delete Users", &Ui_MainWindow::deleteUsers},       {"Export Devices List", &Ui_MainWindow::expDeviceList},
        {"Export Users List", &Ui_MainWindow::expUsersList},
    };
    const QString chosen = Operation_DrpDwn->currentText();
    for (const auto &[text, operation] : operations) {
        if (chosen == QLatin1String(text)) {
            (this->*operation)();
            return;
        }
    }
}

bool Ui_MainWindow::acceptRun() {
    // One operation at a time: a Run that reaches here while one works (a click by automation, say) does nothing.
    if (BusyWindow::active())
        return false;
    // A log that could not be opened is tried again at the next Run.
    if (auto failure = m_diagnostics->ensureErrorLog(kErrorLogFile))
        console(*failure);

    cloudUrl = CloudUrl_Text->text().toStdString();
    adminSecToken = AdminSecToken_Text->text().toStdString();
    filePath = ExcelPath_Text->text().toStdString();
    if (cloudUrl->empty() || adminSecToken->empty() || filePath->empty()) {
        setInfoMsg();
        return false;
    }

    try {
        createTextFile();
    } catch (const std::exception &error) {
        console(std::string("The settings could not be saved: ") + error.what());
    }
    return true;
}

void Ui_MainWindow::setInfoMsg() {
    showDialog(*msg, QMessageBox::Warning, QStringLiteral("Alert"), "Please provide all details");
}

void Ui_MainWindow::setSuccessMsg(const std::string &message, const std::string &details) {
    showDialog(*msg, QMessageBox::Information, QStringLiteral("Success"), message, details);
}

void Ui_MainWindow::setFailureMessage(const std::string &message, const std::string &reason) {
    // Masked and escaped as the console line of the same reason is, line by line.
    const std::vector<std::string> secrets = currentSecrets();
    std::string shown;
    const std::string cut = text::firstCharacters(reason, kMaxReasonCharacters);
    std::size_t start = 0;
    while (start <= cut.size()) {
        const std::size_t end = std::min(cut.find('\n', start), cut.size());
        shown += (start ? "\n" : "") + escapeControls(maskSecrets(cut.substr(start, end - start), secrets));
        start = end + 1;
    }
    if (cut.size() < reason.size())
        shown += "\n[... cut here: the console and " + std::string(kErrorLogFile) + " have the whole text]";
    showDialog(*msg, QMessageBox::Critical, QStringLiteral("Failed"), message, std::string(),
               reason.empty() ? std::string() : shown);
}
