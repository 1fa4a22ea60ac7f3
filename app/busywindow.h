// The window while an operation works: input to the form is dropped, the cursor is busy, the status bar shows
// progress, and the window keeps painting while a request waits. Closing the window asks the operation to stop.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

class HttpClient;
class QMainWindow;
class QStatusBar;

class BusyWindow : public QObject {
public:
    BusyWindow(QMainWindow &window, QStatusBar &statusBar, HttpClient &http);
    ~BusyWindow() override;
    BusyWindow(const BusyWindow &) = delete;
    BusyWindow &operator=(const BusyWindow &) = delete;

    // Shows where the work stands; lets the window repaint now and then.
    void showProgress(const QString &text);
    // True once a close of the window was asked for; the window closes when the operation has ended.
    bool stopRequested() const { return m_stopRequested; }
    // Gives the window back before a closing dialog: input, the normal cursor, no more waiting hook.
    void release();
    // True while some operation holds the window.
    static bool active();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void letWindowBreathe(bool force);

    QMainWindow &m_window;
    QStatusBar &m_statusBar;
    HttpClient &m_http;
    QElapsedTimer m_sinceEvents;
    bool m_stopRequested = false;
    bool m_released = false;
};
