// Ui_MainWindow's settings load and save: values move between the widgets and FormSettings.
#include "app/ui_mainwindow.h"

#include "settings/credentialstore.h"
#include "settings/formsettings.h"
#include "settings/settingserror.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QStatusBar>

namespace {
QString toQString(const std::string &text) {
    return QString::fromStdString(text);
}
std::string fromWidget(const QLineEdit *field) {
    return field->text().toStdString();
}
} // namespace

void Ui_MainWindow::initializeText() {
    std::optional<LoadedSettings> loaded;
    try {
        loaded = loadFormSettings(kSettingsFileName, *m_store);
    } catch (const SettingsError &error) {
        // A settings file that exists but cannot be read leaves the initial form, like a missing one.
        console(error.what());
        return;
    }
    if (!loaded)
        return;
    // Otherwise an empty token field would give no hint that the keyring, not the file, is at fault.
    if (!loaded->storeFailure.empty())
        console(loaded->storeFailure);
    const FormSettings &saved = loaded->form;

    adminSecToken = saved.token;
    if (saved.proxy) {
        Proxy_CheckBox->setChecked(true);
        proxySetup();
        Proxy_Host_Text->setText(toQString(saved.proxyHost));
        Proxy_Port_Text->setText(toQString(saved.proxyPort));
        if (saved.proxyCred) {
            Proxy_Credentials->setChecked(true);
            proxyCredentialSetup();
            Proxy_User_Text->setText(toQString(saved.proxyUser));
            Proxy_Passwd_Text->setText(toQString(saved.proxyPassword));
        }
    }
    CloudUrl_Text->setText(toQString(saved.url));
    AdminSecToken_Text->setText(toQString(saved.token));
}

void Ui_MainWindow::createTextFile() {
    FormSettings form;
    form.url = fromWidget(CloudUrl_Text);
    form.token = fromWidget(AdminSecToken_Text);
    form.proxy = Proxy_CheckBox->isChecked();
    form.proxyHost = fromWidget(Proxy_Host_Text);
    form.proxyPort = fromWidget(Proxy_Port_Text);
    form.proxyCred = Proxy_Credentials->isChecked();
    form.proxyUser = fromWidget(Proxy_User_Text);
    form.proxyPassword = fromWidget(Proxy_Passwd_Text);
    // The failure also goes to the caller, which writes it to the console. The status bar keeps it in view
    // on its right, beside the operation's progress, until a save succeeds.
    QLabel *notice = statusbar->findChild<QLabel *>(QStringLiteral("settingsNotice"));
    if (!notice) {
        notice = new QLabel(statusbar);
        notice->setObjectName(QStringLiteral("settingsNotice"));
        notice->setTextFormat(Qt::PlainText);
        statusbar->addPermanentWidget(notice);
    }
    try {
        saveFormSettings(form, kSettingsFileName, *m_store);
    } catch (const std::exception &error) {
        // Said in a few words, so the operation's progress keeps its room and nothing is cut; the whole text is the
        // tooltip and goes to the console.
        const QString text = QStringLiteral("The settings could not be saved: ") + QString::fromStdString(error.what());
        notice->setToolTip(text);
        notice->setText(QStringLiteral("Settings not saved"));
        notice->setAccessibleName(text);
        throw;
    }
    notice->clear();
    notice->setToolTip(QString());
    notice->setAccessibleName(QString());
}
