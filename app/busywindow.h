// The window while an operation works: input to the form is dropped, its fields are read-only and every change
// that still reaches one (an accessibility action, say) is undone at once, the cursor is busy, the status bar shows
// progress, and the window keeps painting while a request waits. Closing the window asks the operation to stop; a
// close that waited in the queue meanwhile (behind a keyring prompt, say) is seen before the first request.
#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <vector>

class HttpClient;
class QLineEdit;
class QMainWindow;
class QStatusBar;

// What the status bar says once the window was closed during an operation: what it finishes before it stops.
inline QString stoppingAfterRow() {
    return QStringLiteral("Stopping after this row\u2026");
}
inline QString stoppingAfterPage() {
    return QStringLiteral("Stopping after this page\u2026");
}
inline QString stoppingAfterHandsetList() {
    return QStringLiteral("Stopping once the handset list has come\u2026");
}

class BusyWindow : public QObject {
public:
    // `stopping` is the status text once a close was asked for: what the operation finishes before it stops.
    BusyWindow(QMainWindow &window, QStatusBar &statusBar, HttpClient &http, QString stopping);
    ~BusyWindow() override;
    BusyWindow(const BusyWindow &) = delete;
    BusyWindow &operator=(const BusyWindow &) = delete;

    // Shows where the work stands; lets the window repaint now and then.
    void showProgress(const QString &text);
    // True once a close of the window was asked for; the window closes when the operation has ended. Takes in
    // the events that wait (always at the first ask, which comes before the first request), so a close that came
    // while the workbook was read is seen before anything is sent.
    bool stopRequested();
    // Keeps the window alive until `until`, or until a close is asked for (then at once); true when one was.
    bool waitUntil(std::chrono::steady_clock::time_point until);
    // Whether a close has been asked for so far, without taking in events.
    bool closeAsked() const { return m_stopRequested; }
    // Gives the window back before a closing dialog: input, the normal cursor, no more waiting hook.
    void release();
    // True while some operation holds the window.
    static bool active();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void letWindowBreathe(bool force);
    void lockForm();
    void unlockForm();

    QMainWindow &m_window;
    QStatusBar &m_statusBar;
    HttpClient &m_http;
    QElapsedTimer m_sinceEvents;
    bool m_stopRequested = false;
    QString m_stopping;
    bool m_askedBefore = false;
    bool m_released = false;
    QPointer<QEventLoop> m_waitLoop;
    std::vector<QMetaObject::Connection> m_guards;
    std::vector<QPointer<QLineEdit>> m_madeReadOnly;
};
