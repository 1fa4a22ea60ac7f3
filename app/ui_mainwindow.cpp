// Ui_MainWindow's construction: the widgets, their texts and initial states, and the signal connections.
#include "app/ui_mainwindow.h"

#include "app/statusbar.h"

#include "buildconfig.h"
#include "operations/diagnostics.h"
#include "service/httpclient.h"
#include "settings/credentialstore.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>

#include <iostream>

namespace {
// With no selector, this rule applies to the widget it is set on and to that widget's children.
// Only widgets made by makeWidget get it, so the logo, the menus and the status bar keep their own
// font.
const char *const kStyleSheet = "font: 11pt \"Calibri\";";
const char *const kLogoFile = "NewTessaronLogo.png";
const char *const kProductGuid = "7C3E9A52-1F4B-4D8E-9A6C-2B5D8F0E3A71";
const char *const kContactEmail = "utility-support@example.com";

// The parent owns the new widget, so the pointer returned must not be deleted by the caller. The
// geometry is in the parent's coordinates and no layout manages it, so a widget stays where it is
// put when the window is resized.
template <typename Widget> Widget *makeWidget(QWidget *parent, const char *name, int x, int y, int w, int h) {
    auto *widget = new Widget(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    widget->setStyleSheet(QString::fromLatin1(kStyleSheet));
    return widget;
}
} // namespace

// Each shorter constructor delegates to the next, so the body that builds the form runs once, in
// the constructor taking WindowParts.
Ui_MainWindow::Ui_MainWindow(QMainWindow *MainWindow) : Ui_MainWindow(MainWindow, makeSystemCredentialStore()) {}

Ui_MainWindow::Ui_MainWindow(QMainWindow *MainWindow, std::unique_ptr<CredentialStore> store)
    : Ui_MainWindow(MainWindow, WindowParts{std::move(store), {}, nullptr}) {}

// The members are in place before the body runs, because setupUi already writes to the console. A
// null console or store in the parts is allowed and selects the default here, so m_diagnostics is
// set in either case.
Ui_MainWindow::Ui_MainWindow(QMainWindow *MainWindow, WindowParts parts)
    : m_window(MainWindow), m_diagnostics(parts.console ? std::make_unique<Diagnostics>(*parts.console, std::cerr)
                                                        : std::make_unique<Diagnostics>()),
      m_http(std::make_unique<HttpClient>(std::move(parts.http))),
      m_store(parts.store ? std::move(parts.store) : makeSystemCredentialStore()) {
    // The order matters: the two later steps work on widgets that setupUi creates. The signals
    // come last so that filling the form starts no handler; adding the first item to the
    // drop-down, for instance, moves its index from -1 to 0 and emits currentIndexChanged.
    setupUi(MainWindow);
    initializeText();
    connectSignals();
}

// Defaulted here rather than in the header, because the unique_ptr members need the complete types
// of Diagnostics, CredentialStore and QMessageBox to delete them.
Ui_MainWindow::~Ui_MainWindow() = default;

void Ui_MainWindow::showStartupNotice(const std::string &notice) {
    if (notice.empty())
        return;
    console(notice);
    // The whole text as the bar's tooltip while the notice is shown, since the bar may cut it.
    const QString text = QString::fromStdString(notice);
    // No timeout is given, so the notice stays until another message replaces it or the bar is
    // cleared.
    statusbar->showMessage(text);
    statusbar->setToolTip(text);
    // The tooltip goes when the message changes, but only if it is still this notice's. With
    // notice "A" shown, a message "B" differs from "A" and finds the tooltip "A", so it is
    // cleared; a tooltip set by other code meanwhile is left alone. The bar is the context object,
    // so the connection ends with it.
    QObject::connect(statusbar, &QStatusBar::messageChanged, statusbar, [bar = statusbar, text](const QString &now) {
        if (now != text && bar->toolTip() == text)
            bar->setToolTip(QString());
    });
}

void Ui_MainWindow::setupUi(QMainWindow *MainWindow) {
    // The form asks for Calibri, which every Windows has; where it is missing (Wine, Linux without the alias), the
    // font of its very metrics stands in, rather than whatever the system falls back to, so that no caption is cut.
    QFont::insertSubstitution(QStringLiteral("Calibri"), QStringLiteral("Carlito"));
    // A name the caller has already given the window is kept.
    if (MainWindow->objectName().isEmpty())
        MainWindow->setObjectName(QStringLiteral("MainWindow"));
    // The fixed positions below are laid out for this size: the widest row ends at 365 + 240 =
    // 605, inside the 620.
    MainWindow->resize(620, 360);
    centralwidget = new QWidget(MainWindow);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));

    // The working directory's logo; when it has none, the copy installed with the program (a program started from
    // the menu runs in a folder of the user's that holds no logo).
    QString logoPath = QDir::current().filePath(QString::fromLatin1(kLogoFile));
    if (!QFileInfo::exists(logoPath)) {
        // filePath returns an absolute installedLogoFile unchanged and puts a relative one under
        // the program's folder; cleanPath then resolves any ".." in it.
        const QString installed = QDir::cleanPath(
            QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromUtf8(buildconfig::installedLogoFile)));
        // When neither file exists, logoPath keeps the working directory's path, the pixmap is
        // null and the label stays empty; the form is still built.
        if (QFileInfo::exists(installed))
            logoPath = installed;
    }
    console(logoPath.toStdString());
    pic = new QLabel(centralwidget);
    pic->setObjectName(QStringLiteral("pic"));
    pic->setGeometry(10, 0, 198, 131);
    pic->setPixmap(QPixmap(logoPath));

    CloudUrl_Btn = makeWidget<QPushButton>(centralwidget, "CloudUrl_Btn", 205, 10, 151, 31);
    CloudUrl_Text = makeWidget<QLineEdit>(centralwidget, "CloudUrl_Text", 365, 15, 240, 20);
    AdminSecToken_Btn = makeWidget<QPushButton>(centralwidget, "AdminSecToken_Btn", 205, 50, 151, 31);
    AdminSecToken_Text = makeWidget<QLineEdit>(centralwidget, "AdminSecToken_Text", 365, 54, 240, 20);
    Operation_Btn = makeWidget<QPushButton>(centralwidget, "Operation_Btn", 205, 90, 151, 31);
    Operation_DrpDwn = makeWidget<QComboBox>(centralwidget, "Operation_DrpDwn", 360, 90, 150, 31);
    // Empty places for the texts that retranslateUi sets by index. The count must match its
    // operations array, since setItemText does nothing for an index that has no item.
    for (int i = 0; i < 5; ++i)
        Operation_DrpDwn->addItem(QString());
    ExcelPath_Btn = makeWidget<QPushButton>(centralwidget, "ExcelPath_Btn", 205, 130, 151, 31);
    ExcelPath_Text = makeWidget<QLineEdit>(centralwidget, "ExcelPath_Text", 365, 134, 240, 20);
    Proxy_CheckBox = makeWidget<QCheckBox>(centralwidget, "Proxy_CheckBox", 205, 180, 91, 31);
    Proxy_Host_Label = makeWidget<QLabel>(centralwidget, "Proxy_Host_Label", 150, 210, 134, 20);
    Proxy_Host_Text = makeWidget<QLineEdit>(centralwidget, "Proxy_Host_Text", 290, 210, 90, 20);
    Proxy_Port_Label = makeWidget<QLabel>(centralwidget, "Proxy_Port_Label", 150, 240, 134, 20);
    Proxy_Port_Text = makeWidget<QLineEdit>(centralwidget, "Proxy_Port_Text", 290, 240, 90, 20);
    Proxy_Credentials = makeWidget<QCheckBox>(centralwidget, "Proxy_Credentials", 400, 180, 130, 31);
    Proxy_User_Label = makeWidget<QLabel>(centralwidget, "Proxy_User_Label", 382, 210, 112, 20);
    Proxy_User_Text = makeWidget<QLineEdit>(centralwidget, "Proxy_User_Text", 500, 210, 90, 20);
    Proxy_Passwd_Label = makeWidget<QLabel>(centralwidget, "Proxy_Passwd_Label", 382, 240, 112, 20);
    Proxy_Passwd_Text = makeWidget<QLineEdit>(centralwidget, "Proxy_Passwd_Text", 500, 240, 90, 20);
    Run_Btn = makeWidget<QPushButton>(centralwidget, "Run_Btn", 380, 280, 91, 31);
    // The four proxy captions end a few pixels before their fields and reach into the free space on their left,
    // so that no caption is cut off or touches its field, whatever the font's width at the screen's resolution.
    for (QLabel *caption : {Proxy_Host_Label, Proxy_Port_Label, Proxy_User_Label, Proxy_Passwd_Label})
        caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    // Made without a parent, so the unique_ptr is its only owner. The preview and sync dialogs
    // share this box, so each must set its texts anew and remove the buttons it added.
    msg = std::make_unique<QMessageBox>();
    msg->setObjectName(QStringLiteral("msg"));

    // The window takes ownership of the central widget, and with it of the fields and buttons
    // placed on it.
    MainWindow->setCentralWidget(centralwidget);

    menubar = new QMenuBar(MainWindow);
    menubar->setObjectName(QStringLiteral("menubar"));
    // Not the final size: once the bar is set on the window, the window's own layout places it.
    menubar->setGeometry(0, 0, 800, 22);
    menubar->setDefaultUp(false);
    menu_About = new QMenu(menubar);
    menu_About->setObjectName(QStringLiteral("menu_About"));
    MainWindow->setMenuBar(menubar);

    action_Guid = new QAction(MainWindow);
    action_Vendor = new QAction(MainWindow);
    action_Developer = new QAction(MainWindow);
    action_Contact = new QAction(MainWindow);
    action_Version = new QAction(MainWindow);
    // A menu does not take ownership of actions added this way; they belong to the window, their
    // parent.
    for (QAction *action : {action_Guid, action_Vendor, action_Developer, action_Contact, action_Version})
        menu_About->addAction(action);
    menubar->addAction(menu_About->menuAction());

    menu_Batch = new QMenu(menubar);
    menu_Batch->setObjectName(QStringLiteral("menu_Batch"));
    action_PreviewChanges = new QAction(MainWindow);
    action_PreviewChanges->setObjectName(QStringLiteral("action_PreviewChanges"));
    menu_Batch->addAction(action_PreviewChanges);
    action_RetryRows = new QAction(MainWindow);
    action_RetryRows->setObjectName(QStringLiteral("action_RetryRows"));
    menu_Batch->addAction(action_RetryRows);
    action_SyncUsers = new QAction(MainWindow);
    action_SyncUsers->setObjectName(QStringLiteral("action_SyncUsers"));
    menu_Batch->addAction(action_SyncUsers);
    menubar->addAction(menu_Batch->menuAction());

    statusbar = new StatusBar(MainWindow);
    statusbar->setObjectName(QStringLiteral("statusbar"));
    MainWindow->setStatusBar(statusbar);

    // Has to come after every widget and action exists, as it sets their texts and ends in
    // updateBatchMenu, which reads the drop-down and switches the three Batch actions.
    retranslateUi(MainWindow);
}

// Sets initial states as well as texts: a further call would disable the proxy fields again,
// whatever the check boxes say.
void Ui_MainWindow::retranslateUi(QMainWindow *MainWindow) {
    MainWindow->setWindowTitle(QStringLiteral("Tessaron Utility"));
    CloudUrl_Btn->setText(QStringLiteral("Cloud URL"));
    AdminSecToken_Btn->setText(QStringLiteral("Admin Security Token"));
    Operation_Btn->setText(QStringLiteral("Operation to Perform"));
    // The position here is the item's index, and the text is also a key: updateBatchMenu looks the
    // batch up by the current text. "Export Devices List" names no batch, so Preview Changes and
    // Retry Rows are disabled for it. Changing a text here means changing what that lookup
    // matches.
    const char *const operations[] = {"Create Users", "Update Users", "Delete Users", "Export Devices List",
                                      "Export Users List"};
    for (int i = 0; i < 5; ++i)
        Operation_DrpDwn->setItemText(i, QString::fromLatin1(operations[i]));
    ExcelPath_Btn->setText(QStringLiteral("Input Excel File Path"));
    Proxy_CheckBox->setText(QStringLiteral("Proxy"));
    Proxy_Host_Label->setText(QStringLiteral("ProxyHost"));
    Proxy_Port_Label->setText(QStringLiteral("ProxyPort"));
    Proxy_Credentials->setText(QStringLiteral("Proxy Credentials"));
    Proxy_User_Label->setText(QStringLiteral("ProxyUser"));
    Proxy_Passwd_Label->setText(QStringLiteral("ProxyPassword"));
    Run_Btn->setText(QStringLiteral("Run"));

    // Proxy_CheckBox is left out because its click is what calls proxySetup. The list's type is
    // spelled out since labels, fields and a check box have no common type to deduce.
    for (QWidget *widget : std::initializer_list<QWidget *>{Proxy_Host_Label, Proxy_Host_Text, Proxy_Port_Label,
                                                            Proxy_Port_Text, Proxy_Credentials, Proxy_User_Label,
                                                            Proxy_User_Text, Proxy_Passwd_Label, Proxy_Passwd_Text})
        widget->setEnabled(false);
    // Only the display is masked; text() still returns what was typed.
    AdminSecToken_Text->setEchoMode(QLineEdit::Password);
    Proxy_Passwd_Text->setEchoMode(QLineEdit::Password);

    menu_About->setTitle(QStringLiteral("&About"));
    action_Guid->setText(QStringLiteral("GUID - ") + QString::fromLatin1(kProductGuid));
    action_Vendor->setText(QStringLiteral("Vendor - Tessaron"));
    action_Developer->setText(QStringLiteral("Developer - Tessaron"));
    action_Contact->setText(QStringLiteral("Contact Email - ") + QString::fromLatin1(kContactEmail));
    action_Version->setText(QStringLiteral("Version - 0.8"));

    menu_Batch->setTitle(QStringLiteral("&Batch"));
    action_PreviewChanges->setText(QStringLiteral("Preview Changes\u2026"));
    action_RetryRows->setText(QStringLiteral("Retry Rows That Did Not Succeed"));
    action_SyncUsers->setText(QStringLiteral("Sync Users from a Roster\u2026"));
    // Runs after the item texts are set, since it matches the current one: at construction that is
    // item 0, "Create Users".
    updateBatchMenu();
}

// Call it once: a second call would connect every handler again and run each twice per signal. The
// lambdas hold this object without a context object, so it must outlive any signal its widgets can
// still send.
void Ui_MainWindow::connectSignals() {
    // QOverload picks the int form where the signal also has a QString one. A second handler for
    // this signal is connected below; handlers run in the order of connection, so changeFileType
    // comes before updateBatchMenu.
    QObject::connect(Operation_DrpDwn, QOverload<int>::of(&QComboBox::currentIndexChanged),
                     [this](int) { changeFileType(); });
    QObject::connect(ExcelPath_Btn, &QPushButton::clicked, [this] { fileBrowse(); });
    QObject::connect(Run_Btn, &QPushButton::clicked, [this] { runScript(); });
    // clicked follows a user's click but not setChecked, so code that ticks the box itself has to
    // call proxySetup too.
    QObject::connect(Proxy_CheckBox, &QCheckBox::clicked, [this] { proxySetup(); });
    QObject::connect(Proxy_Credentials, &QCheckBox::clicked, [this] { proxyCredentialSetup(); });
    QObject::connect(Operation_DrpDwn, QOverload<int>::of(&QComboBox::currentIndexChanged),
                     [this](int) { updateBatchMenu(); });
    // A disabled action does not trigger, so the states set by updateBatchMenu decide when these
    // three handlers can start.
    QObject::connect(action_PreviewChanges, &QAction::triggered, [this] { previewChanges(); });
    QObject::connect(action_RetryRows, &QAction::triggered, [this] { retryRows(); });
    QObject::connect(action_SyncUsers, &QAction::triggered, [this] { syncUsersFromRoster(); });
}
