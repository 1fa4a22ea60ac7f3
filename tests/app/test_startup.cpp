// The built program on a real (virtual) X display: it starts, shows its window and logo, and a normal close
// ends it with status 0 without writing settings.
#include "buildconfig.h"
#include "tests/support/testsupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

// The program running on a virtual display, its window found.
class RunningUtility {
public:
    RunningUtility(const VirtualDisplay &xvfb, const QString &program) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", xvfb.name());
        env.insert("QT_QPA_PLATFORM", "xcb");
        // The window is widgets only: without Qt's GLX integration no GL driver is loaded, so no leak of Mesa's
        // (which LeakSanitizer's fast unwinder cannot trace back to the driver to suppress) ends the run red.
        env.insert("QT_XCB_GL_INTEGRATION", "none");
        m_app.setProcessEnvironment(env);
        m_app.setProgram(program);
        m_app.start();
        if (!m_app.waitForStarted(10000))
            return;
        m_display = XOpenDisplay(xvfb.name().toLatin1().constData());
        for (int i = 0; m_display && i < 300 && !m_window; ++i) {
            QTest::qWait(100);
            m_window = findWindow(m_display, DefaultRootWindow(m_display), "Tessaron Utility");
        }
        QTest::qWait(500);
    }
    ~RunningUtility() {
        if (m_app.state() != QProcess::NotRunning) {
            m_app.kill();
            m_app.waitForFinished(5000);
        }
        if (m_display)
            XCloseDisplay(m_display);
    }

    bool shown() const { return m_window != 0; }
    QProcess &process() { return m_app; }

    // Pixels of the window in exactly this colour.
    int pixelsOf(unsigned long rgb) const {
        XWindowAttributes attributes{};
        XGetWindowAttributes(m_display, m_window, &attributes);
        XImage *image = XGetImage(m_display, m_window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
        if (!image)
            return 0;
        int count = 0;
        for (int y = 0; y < attributes.height; ++y)
            for (int x = 0; x < attributes.width; ++x)
                count += (XGetPixel(image, x, y) & 0xffffff) == rgb;
        XDestroyImage(image);
        return count;
    }

    // Asks the window to close, as a window manager's close button does, and waits for the process to end.
    bool close() {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = m_window;
        event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display, m_window, False, NoEventMask, &event);
        XFlush(m_display);
        return m_app.waitForFinished(20000);
    }

private:
    QProcess m_app;
    Display *m_display = nullptr;
    Window m_window = 0;
};

// The logo's orange tile, a colour nothing else in the form shows.
const unsigned long kLogoOrange = 0xe76f51;

TEST(Startup, ShowsTheWindowAndQuitsCleanlyWhenClosed) {
    ScopedWorkDir dir;
    std::filesystem::copy_file(TESSARON_LOGO, dir.file("NewTessaronLogo.png"));
    VirtualDisplay xvfb;
    ASSERT_FALSE(xvfb.name().isEmpty()) << "Xvfb did not start";

    RunningUtility app(xvfb, TESSARON_EXECUTABLE);
    ASSERT_TRUE(app.shown()) << "the main window did not appear";
    EXPECT_GT(app.pixelsOf(kLogoOrange), 50);
    ASSERT_TRUE(app.close());
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process().exitCode(), 0) << app.process().readAllStandardError().toStdString();
    EXPECT_NE(app.process().readAllStandardOutput().indexOf(dir.file("NewTessaronLogo.png").c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("AdminCreds.properties")));
}

// Started from the menu, the working directory holds no logo: the copy installed beside the program shows instead.
TEST(Startup, FallsBackToTheInstalledLogoWhenTheWorkingDirectoryHasNone) {
    namespace fs = std::filesystem;
    QTemporaryDir prefix;
    const fs::path program = fs::path(prefix.path().toStdString()) / "bin" / "tessaron-utility";
    const fs::path installedLogo = (program.parent_path() / buildconfig::installedLogoFile).lexically_normal();
    fs::create_directories(program.parent_path());
    fs::create_directories(installedLogo.parent_path());
    fs::copy_file(TESSARON_EXECUTABLE, program);
    fs::copy_file(TESSARON_LOGO, installedLogo);
    ScopedWorkDir dir;
    VirtualDisplay xvfb;
    ASSERT_FALSE(xvfb.name().isEmpty()) << "Xvfb did not start";
    {
        RunningUtility app(xvfb, QString::fromStdString(program.string()));
        ASSERT_TRUE(app.shown()) << "the main window did not appear";
        EXPECT_GT(app.pixelsOf(kLogoOrange), 50);
        ASSERT_TRUE(app.close());
        EXPECT_NE(app.process().readAllStandardOutput().indexOf(installedLogo.c_str()), -1);
    }
    // With neither, the logo area stays blank and the console names the working directory's file.
    fs::remove(installedLogo);
    RunningUtility app(xvfb, QString::fromStdString(program.string()));
    ASSERT_TRUE(app.shown()) << "the main window did not appear";
    EXPECT_EQ(app.pixelsOf(kLogoOrange), 0);
    ASSERT_TRUE(app.close());
    EXPECT_NE(app.process().readAllStandardOutput().indexOf(dir.file("NewTessaronLogo.png").c_str()), -1);
}

} // namespace
