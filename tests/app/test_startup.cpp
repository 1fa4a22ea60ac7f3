// The built program on a real (virtual) X display: it starts, shows its window, and a normal close
// ends it with status 0 without writing settings.
#include "tests/support/testsupport.h"

#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>

#include <cstring>
#include <fstream>

namespace {

// Finds a top-level window whose WM_NAME is the title, below root.
Window findWindow(Display *display, Window root, const char *title) {
    Window parent = 0, *children = nullptr, found = 0;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char *name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (std::strcmp(name, title) == 0)
                found = children[i];
            XFree(name);
        }
        if (!found)
            found = findWindow(display, children[i], title);
    }
    if (children)
        XFree(children);
    return found;
}

class VirtualDisplay {
public:
    VirtualDisplay() {
        m_xvfb.setProgram("Xvfb");
        m_xvfb.setArguments({"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        m_xvfb.start();
        if (m_xvfb.waitForReadyRead(20000))
            m_name = ":" + QString::fromLatin1(m_xvfb.readLine()).trimmed();
    }
    ~VirtualDisplay() {
        m_xvfb.terminate();
        m_xvfb.waitForFinished(5000);
    }
    QString name() const { return m_name; }

private:
    QProcess m_xvfb;
    QString m_name;
};

TEST(Startup, ShowsTheWindowAndQuitsCleanlyWhenClosed) {
    ScopedWorkDir dir;
    std::filesystem::copy_file(TESSARON_LOGO, dir.file("NewTessaronLogo.png"));
    VirtualDisplay xvfb;
    ASSERT_FALSE(xvfb.name().isEmpty()) << "Xvfb did not start";

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", xvfb.name());
    env.insert("QT_QPA_PLATFORM", "xcb");
    app.setProcessEnvironment(env);
    app.setProgram(TESSARON_EXECUTABLE);
    app.start();
    ASSERT_TRUE(app.waitForStarted(10000));

    Display *display = XOpenDisplay(xvfb.name().toLatin1().constData());
    ASSERT_NE(display, nullptr);
    Window window = 0;
    for (int i = 0; i < 300 && !window; ++i) {
        QTest::qWait(100);
        window = findWindow(display, DefaultRootWindow(display), "Tessaron Utility");
    }
    ASSERT_NE(window, 0u) << "the main window did not appear";
    QTest::qWait(500);

    // Ask the window to close, as a window manager's close button does.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);

    ASSERT_TRUE(app.waitForFinished(20000));
    XCloseDisplay(display);
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();
    EXPECT_NE(app.readAllStandardOutput().indexOf("NewTessaronLogo.png"), -1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("AdminCreds.properties")));
}

} // namespace
