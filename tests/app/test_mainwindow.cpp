// The form as built at start-up: widgets, texts, geometry, initial states, menu and logo.
#include "app/startupnotice.h"
#include "app/statusbar.h"
#include "app/ui_mainwindow.h"
#include "settings/credentialstore.h"
#include "tests/support/testsupport.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace {

// Checks the form right after it is built, and then how it reacts to resizing, tabbing, start-up
// notices and long status texts. The table below describes the form's widgets; one test compares
// it with the direct children of the central widget, and another reuses its geometry after the
// window has grown. The tests build the form themselves instead of sharing one from the fixture,
// because several must first prepare a logo file, an environment variable or an output stream. The
// start-up notice is tested twice, as a plain text function and on the status bar.
struct WidgetCase {
    const char *name;
    // Compared with the class name Qt's meta-object reports, so a subclass with a meta-object of
    // its own would not match.
    const char *kind;
    // Left, top, width and height, relative to the central widget.
    QRect geometry;
    // What widgetText() returns: a caption, a field's content or the combo box's current choice.
    const char *text;
    bool enabled;
};

// The rows stand in the order the form creates its widgets, because the tests pair row i with
// child i. A widget added in the middle of the form needs its row at the same place, or the rows
// after it are compared with the wrong widgets.
const WidgetCase kWidgets[] = {
    {"pic", "QLabel", {10, 0, 198, 131}, "", true},
    {"CloudUrl_Btn", "QPushButton", {205, 10, 151, 31}, "Cloud URL", true},
    {"CloudUrl_Text", "QLineEdit", {365, 15, 240, 20}, "", true},
    {"AdminSecToken_Btn", "QPushButton", {205, 50, 151, 31}, "Admin Security Token", true},
    {"AdminSecToken_Text", "QLineEdit", {365, 54, 240, 20}, "", true},
    {"Operation_Btn", "QPushButton", {205, 90, 151, 31}, "Operation to Perform", true},
    {"Operation_DrpDwn", "QComboBox", {360, 90, 150, 31}, "Create Users", true},
    {"ExcelPath_Btn", "QPushButton", {205, 130, 151, 31}, "Input Excel File Path", true},
    {"ExcelPath_Text", "QLineEdit", {365, 134, 240, 20}, "", true},
    {"Proxy_CheckBox", "QCheckBox", {205, 180, 91, 31}, "Proxy", true},
    {"Proxy_Host_Label", "QLabel", {150, 210, 134, 20}, "ProxyHost", false},
    {"Proxy_Host_Text", "QLineEdit", {290, 210, 90, 20}, "", false},
    {"Proxy_Port_Label", "QLabel", {150, 240, 134, 20}, "ProxyPort", false},
    {"Proxy_Port_Text", "QLineEdit", {290, 240, 90, 20}, "", false},
    {"Proxy_Credentials", "QCheckBox", {400, 180, 130, 31}, "Proxy Credentials", false},
    {"Proxy_User_Label", "QLabel", {382, 210, 112, 20}, "ProxyUser", false},
    {"Proxy_User_Text", "QLineEdit", {500, 210, 90, 20}, "", false},
    {"Proxy_Passwd_Label", "QLabel", {382, 240, 112, 20}, "ProxyPassword", false},
    {"Proxy_Passwd_Text", "QLineEdit", {500, 240, 90, 20}, "", false},
    {"Run_Btn", "QPushButton", {380, 280, 91, 31}, "Run", true},
};

// The cast to QAbstractButton covers push buttons and check boxes alike. A widget of another kind
// gives an empty text.
QString widgetText(QWidget *widget) {
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        return edit->text();
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *combo = qobject_cast<QComboBox *>(widget))
        return combo->currentText();
    return {};
}

class MainWindowTest : public ::testing::Test {
protected:
    ScopedWorkDir dir;
    QMainWindow window;
};

TEST_F(MainWindowTest, BuildsTheTwentyFormWidgetsInTheirInitialState) {
    Ui_MainWindow ui(&window);
    // Direct children only, since a control such as the combo box can have inner widgets of its
    // own that are not part of the form's list.
    const QList<QWidget *> children = ui.centralwidget->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    // An ASSERT, because the loop below indexes the children by row and must not run past a
    // shorter list.
    ASSERT_EQ(children.size(), 20);
    for (int i = 0; i < 20; ++i) {
        const WidgetCase &expected = kWidgets[i];
        SCOPED_TRACE(expected.name);
        QWidget *widget = children[i]; // creation order
        EXPECT_EQ(widget->objectName(), QLatin1String(expected.name));
        // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(widget->metaObject()->className(), expected.kind);
        EXPECT_EQ(widget->geometry(), expected.geometry);
        EXPECT_EQ(widgetText(widget), QString::fromLatin1(expected.text));
        EXPECT_EQ(widget->isEnabled(), expected.enabled);
        // Row 0 is the logo label, the one widget without the form's font rule.
        EXPECT_EQ(widget->styleSheet(), i == 0 ? QString() : QStringLiteral("font: 11pt \"Calibri\";"));
    }
    // The token and the proxy password are masked as they are typed; the other five fields show
    // their text.
    EXPECT_EQ(ui.AdminSecToken_Text->echoMode(), QLineEdit::Password);
    EXPECT_EQ(ui.Proxy_Passwd_Text->echoMode(), QLineEdit::Password);
    for (QLineEdit *edit :
         {ui.CloudUrl_Text, ui.ExcelPath_Text, ui.Proxy_Host_Text, ui.Proxy_Port_Text, ui.Proxy_User_Text})
        EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
    EXPECT_FALSE(ui.Proxy_CheckBox->isChecked());
    EXPECT_FALSE(ui.Proxy_Credentials->isChecked());
    EXPECT_FALSE(ui.Operation_DrpDwn->isEditable());
    QStringList items;
    for (int i = 0; i < ui.Operation_DrpDwn->count(); ++i)
        items << ui.Operation_DrpDwn->itemText(i);
    // The order counts as well as the names, as the first item is the form's initial choice.
    EXPECT_EQ(items, (QStringList{"Create Users", "Update Users", "Delete Users", "Export Devices List",
                                  "Export Users List"}));
}

TEST_F(MainWindowTest, WindowMenuStatusBarAndMessageBox) {
    Ui_MainWindow ui(&window);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tessaron Utility"));
    EXPECT_EQ(window.size(), QSize(620, 360));
    EXPECT_EQ(window.centralWidget(), ui.centralwidget);
    EXPECT_EQ(window.menuBar(), ui.menubar);
    EXPECT_EQ(window.statusBar(), ui.statusbar);
    EXPECT_FALSE(ui.menubar->isDefaultUp());
    EXPECT_EQ(ui.menu_About->title(), QStringLiteral("&About"));
    // About comes first; the Batch menu beside it is tested with the preview.
    ASSERT_EQ(ui.menubar->actions().size(), 2);
    // A menu bar lists actions, so a menu is found there through its menuAction().
    EXPECT_EQ(ui.menubar->actions()[0], ui.menu_About->menuAction());
    QStringList entries;
    for (QAction *action : ui.menu_About->actions()) {
        EXPECT_TRUE(action->isEnabled());
        entries << action->text();
    }
    ASSERT_EQ(entries.size(), 5);
    // Only the shape is checked: upper-case hexadecimal digits in groups of 8, 4, 4, 4 and 12.
    EXPECT_TRUE(QRegularExpression("^GUID - [0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(entries[0])
                    .hasMatch());
    EXPECT_EQ(entries[1], QStringLiteral("Vendor - Tessaron"));
    EXPECT_EQ(entries[2], QStringLiteral("Developer - Tessaron"));
    EXPECT_TRUE(entries[3].startsWith(QStringLiteral("Contact Email - ")) && entries[3].contains('@'));
    EXPECT_EQ(entries[4], QStringLiteral("Version - 0.8"));
    ASSERT_TRUE(ui.msg);
    // Without a Qt parent the box is not deleted along with the window.
    EXPECT_EQ(ui.msg->parent(), nullptr);
    EXPECT_FALSE(ui.msg->isVisible());
    // A newly built form holds no input, no response and no per-request results.
    EXPECT_FALSE(ui.excelDF || ui.response || ui.cloudUrl || ui.adminSecToken || ui.filePath);
    EXPECT_TRUE(ui.requestStatus.empty() && ui.requestResponse.empty());
}

TEST_F(MainWindowTest, LogoShownWhenPresentAndBlankWhenMissing) {
    {
        // Capturing starts before the form is built, because the line about the missing logo is
        // printed during construction.
        testing::internal::CaptureStdout();
        Ui_MainWindow ui(&window);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("NewTessaronLogo.png"), std::string::npos);
        // Asks for the pixmap by value, so a label without one gives a null pixmap to test.
        EXPECT_TRUE(ui.pic->pixmap(Qt::ReturnByValue).isNull());
    }
    // Smaller than the 198 by 131 logo label, so stretching it to fit would show up in the size
    // check.
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::blue);
    // Saved before the second form is built, because the logo is looked up during construction.
    ASSERT_TRUE(image.save(QString::fromStdString(dir.file("NewTessaronLogo.png").string())));
    QMainWindow second;
    Ui_MainWindow ui(&second);
    ASSERT_FALSE(ui.pic->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(ui.pic->pixmap(Qt::ReturnByValue).size(), QSize(40, 30)); // natural size, not scaled
    EXPECT_FALSE(ui.pic->hasScaledContents());
}

TEST_F(MainWindowTest, CaptionButtonsMenuEntriesAndResizingChangeNothing) {
    Ui_MainWindow ui(&window);
    window.show();
    // Everything runs inside the helper so that an unexpected modal dialog is recorded, and fails
    // the check below, instead of holding up the test.
    std::vector<SeenDialog> dialogs = runAnsweringDialogs([&] {
        for (QPushButton *button : {ui.CloudUrl_Btn, ui.AdminSecToken_Btn, ui.Operation_Btn})
            QTest::mouseClick(button, Qt::LeftButton);
        for (QAction *action : ui.menu_About->actions())
            action->trigger();
        window.resize(1200, 900);
        // Lets events posted by the resize be handled before the geometry is read.
        QApplication::processEvents();
    });
    EXPECT_TRUE(dialogs.empty());
    // The window is now far larger than its initial 620 by 360, yet each widget must still have
    // the position and size from the table.
    const QList<QWidget *> children = ui.centralwidget->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(children[i]->geometry(), kWidgets[i].geometry) << kWidgets[i].name;
    EXPECT_EQ(ui.CloudUrl_Text->text(), QString());
    // The clicks on the caption buttons must not save any settings either.
    EXPECT_FALSE(std::filesystem::exists(dir.file("AdminCreds.properties")));
}

TEST_F(MainWindowTest, FocusFollowsTheOrderOfTheForm) {
    Ui_MainWindow ui(&window);
    window.show();
    ui.Proxy_CheckBox->click(); // enable the proxy section so all of it takes focus
    ui.Proxy_Credentials->click();
    // The order runs down the left column and then the right one: the credentials box follows the
    // port field, although it sits higher on the form than the host field. Labels are absent
    // because Tab does not stop on them.
    const std::vector<QWidget *> expected = {
        ui.CloudUrl_Btn,     ui.CloudUrl_Text,     ui.AdminSecToken_Btn, ui.AdminSecToken_Text, ui.Operation_Btn,
        ui.Operation_DrpDwn, ui.ExcelPath_Btn,     ui.ExcelPath_Text,    ui.Proxy_CheckBox,     ui.Proxy_Host_Text,
        ui.Proxy_Port_Text,  ui.Proxy_Credentials, ui.Proxy_User_Text,   ui.Proxy_Passwd_Text,  ui.Run_Btn};
    // Fifteen widgets give fourteen neighbouring pairs; what follows the Run button is not
    // checked. Writing i + 1 on the left avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
        QWidget *next = expected[i]->nextInFocusChain();
        // The focus chain also holds widgets that Tab passes over, such as labels, so the loop
        // moves on to the next one whose policy includes Tab.
        while (next && !(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        EXPECT_EQ(next, expected[i + 1]) << expected[i]->objectName().toStdString();
    }
}

// A caption is cut off when its text is wider than the label, and touches its field when it ends less than a few
// pixels before it. Calibri is Carlito on Linux; its width grows with the screen's resolution.
TEST_F(MainWindowTest, ProxyCaptionsFitAndKeepClearOfTheirFields) {
    Ui_MainWindow ui(&window, WindowParts{nullptr, {}, nullptr});
    const std::pair<QLabel *, QLineEdit *> captions[] = {{ui.Proxy_Host_Label, ui.Proxy_Host_Text},
                                                         {ui.Proxy_Port_Label, ui.Proxy_Port_Text},
                                                         {ui.Proxy_User_Label, ui.Proxy_User_Text},
                                                         {ui.Proxy_Passwd_Label, ui.Proxy_Passwd_Text}};
    for (const auto &[label, field] : captions) {
        SCOPED_TRACE(label->objectName().toStdString());
        // The label has not been shown, so its style sheet may not have been applied yet; without
        // this call font() could still return the default font.
        label->ensurePolished();
        // Calibri where it is there, else the font of its metrics: never a wider fallback.
        const QString family = QFontInfo(label->font()).family();
        // QFontInfo names the font actually in use, which can differ from the one the style sheet
        // asks for.
        EXPECT_TRUE(family == QLatin1String("Calibri") || family == QLatin1String("Carlito")) << family.toStdString();
        EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
        // QRect::right() is left + width - 1. The host label ends at 150 + 134 - 1 = 283, and 283
        // + 5 = 288 stays within the field's left edge at 290. For the user label it is 493 + 5 =
        // 498 against 500.
        EXPECT_LE(label->geometry().right() + 5, field->geometry().left());
        for (const int dpi : {96, 100, 120}) {
            QFont font = label->font();
            // Imitates another screen resolution by scaling the point size: on a 96 dpi screen,
            // the 120 dpi case measures the text at 11 * 120 / 96 = 13.75 points.
            font.setPointSizeF(11.0 * dpi / label->logicalDpiY());
            const qreal width = QFontMetricsF(font, label).horizontalAdvance(label->text());
            EXPECT_LE(width, label->contentsRect().width())
                << dpi << " dpi, " << QFontInfo(font).family().toStdString();
        }
    }
}

// The launcher's word on why the utility does not run in its own folder: shown as plain, bounded text.
TEST(StartupNotice, IsPlainBoundedText) {
    // Both texts are UTF-8 bytes: what the launcher passed on, and what may be shown of it.
    struct Case {
        std::string raw;
        std::string shown;
    };
    // One character short of the limit, so adding "a" fills it exactly and adding "ab" exceeds it
    // by one.
    const std::string limit(kStartupNoticeLimit - 1, 'a');
    // Line breaks, tabs and control characters become spaces, runs of spaces shrink to one and the
    // ends are trimmed. The direction override U+202E and the line separator U+2028 become spaces
    // as well, each invalid byte becomes U+FFFD, and markup stays as typed. A text over the limit
    // keeps limit - 1 characters plus an ellipsis, which counts as one character although it takes
    // three bytes.
    const Case cases[] = {
        {"The folder /h/Tessaron Utility cannot be made", "The folder /h/Tessaron Utility cannot be made"},
        {"  two\r\nlines\tand\x1b[31m\x7f colour  ", "two lines and [31m colour"},
        {"<b>not bold</b> &amp;", "<b>not bold</b> &amp;"},
        {"right\xe2\x80\xaeto left\xe2\x80\xa8next", "right to left next"},
        {"bad \xff\xfe bytes", "bad \xef\xbf\xbd\xef\xbf\xbd bytes"},
        {limit + "a", limit + "a"},
        {limit + "ab", limit + "\xe2\x80\xa6"},
        {std::string(1 << 20, 'x'), std::string(kStartupNoticeLimit - 1, 'x') + "\xe2\x80\xa6"},
        {"", ""},
    };
    // One input is a mebibyte long, so a failure message quotes only its first 80 bytes.
    for (const Case &c : cases)
        EXPECT_EQ(plainStartupNotice(c.raw), c.shown) << c.raw.substr(0, 80);
}

TEST_F(MainWindowTest, StartupNoticeIsShownOnTheStatusBarOnceAndTakenFromTheEnvironment) {
    // Holds a line break and markup, to show that the bar turns the first into a space and leaves
    // the second as plain text.
    qputenv(kStartupNoticeVariable, "The folder /h/Tessaron Utility cannot be made\n<i>x</i>");
    std::ostringstream console;
    Ui_MainWindow ui(&window, WindowParts{nullptr, {}, &console});
    ui.showStartupNotice(takeStartupNotice());
    // Taking the notice also removes the variable, so it cannot be shown a second time or passed
    // on to a child process.
    EXPECT_EQ(std::getenv(kStartupNoticeVariable), nullptr);
    const QString shown = QStringLiteral("The folder /h/Tessaron Utility cannot be made <i>x</i>");
    EXPECT_EQ(ui.statusbar->currentMessage(), shown);
    EXPECT_EQ(ui.statusbar->toolTip(), shown);
    // The same cleaned text also goes to the output stream handed to the form.
    EXPECT_NE(console.str().find(shown.toStdString()), std::string::npos) << console.str();
    // The bar is the operations' afterwards; the tooltip goes with the notice.
    ui.statusbar->showMessage(QStringLiteral("Delete Users: row 1 of 3"));
    EXPECT_EQ(ui.statusbar->toolTip(), QString());
    // Without a notice nothing is shown.
    QMainWindow other;
    Ui_MainWindow plain(&other, WindowParts{nullptr, {}, &console});
    // The variable was taken above, so this call finds no notice and the second window's bar stays
    // empty.
    plain.showStartupNotice(takeStartupNotice());
    EXPECT_EQ(plain.statusbar->currentMessage(), QString());
}

// At the window's 620 pixels a long status text (the preview's last, a settings save that failed) is cut in its
// middle, so that both its ends stay in view, and its whole text is the tooltip; a text that fits is drawn whole
// and the tooltip goes.
TEST_F(MainWindowTest, StatusBarCutsALongTextInTheMiddleWithTheWholeTextAsItsTooltip) {
    Ui_MainWindow ui(&window);
    window.show();
#ifdef _WIN32
    if (!QTest::qWaitForWindowExposed(&window))
        GTEST_SKIP()
            << "Qt's offscreen platform under Wine leaves the window unexposed; the Wine test's screen shows it";
#else
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
#endif
    // The form's bar must be the application's own class, because shownMessage() is needed to see
    // what was really drawn.
    auto *bar = qobject_cast<StatusBar *>(ui.statusbar);
    ASSERT_NE(bar, nullptr);
    const QString preview = QStringLiteral("Preview: 2 to update (3 fields), 0 with no visible change, 1 not found. "
                                           "Preview: Update User Preview.xlsx");
    bar->showMessage(preview);
    // Grabbing paints the window. The shown text is read only after a grab, here and again for the
    // short message below.
    const QImage drawn = window.grab().toImage();
    const QString shown = bar->shownMessage();
    EXPECT_NE(shown, preview);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Preview: 2 to update"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("Update User Preview.xlsx"))) << shown.toStdString();
    // U+2026 is the ellipsis that marks the cut between the two ends.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    // Leaves more than 12 pixels free: on a bar as wide as the 620-pixel window, the cut text must
    // be narrower than 608.
    EXPECT_LT(bar->fontMetrics().horizontalAdvance(shown), bar->width() - 12);
    EXPECT_EQ(bar->toolTip(), preview);
    // Something was drawn at the bar's right end, where the cut text ends.
    const QPoint end = bar->mapTo(&window, QPoint(bar->width() - 40, bar->height() / 2));
    bool ink = false;
    // Scans a patch of 20 by 11 pixels and stops at the first one that differs from the
    // background, sampled near the bottom left corner. Coordinates are scaled to the image, which
    // can be larger than the window: at twice the density, x = 580 becomes 580 * 1240 / 620 =
    // 1160.
    for (int x = end.x(); x < end.x() + 20 && !ink; ++x)
        for (int y = end.y() - 5; y <= end.y() + 5 && !ink; ++y)
            ink = drawn.pixelColor(x * drawn.width() / window.width(), y * drawn.height() / window.height()) !=
                  drawn.pixelColor(0, drawn.height() - 2);
    EXPECT_TRUE(ink) << "nothing drawn near the bar's right end";

    bar->showMessage(QStringLiteral("Delete Users: row 1 of 3"));
    window.grab();
    EXPECT_EQ(bar->shownMessage(), QStringLiteral("Delete Users: row 1 of 3"));
    // A text that fits needs no tooltip, so the one left by the long message must be gone.
    EXPECT_EQ(bar->toolTip(), QString());
}

} // namespace
