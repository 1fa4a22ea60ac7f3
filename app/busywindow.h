// The window while an operation works on a thread of its own: input to the form is dropped, its fields are
// read-only and every change that still reaches one (an accessibility action, say) is undone at once, the cursor is
// busy, the status bar shows progress, and the window's own events go on. What the operation reports comes back to
// the window's thread as queued calls, in the order it was reported. Closing the window asks the operation to stop;
// a close that waited in the queue meanwhile (behind a keyring prompt, say) is seen before the operation starts.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class QEventLoop;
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
    // At most this many reports wait for the window's thread; a worker with one more waits for room.
    static constexpr std::size_t kMostQueuedCalls = 4096;

    // `stopping` is the status text once a close was asked for: what the operation finishes before it stops.
    BusyWindow(QMainWindow &window, QStatusBar &statusBar, QString stopping, std::size_t mostQueued = kMostQueuedCalls);
    ~BusyWindow() override;
    BusyWindow(const BusyWindow &) = delete;
    BusyWindow &operator=(const BusyWindow &) = delete;

    // Runs `work` on a worker thread and returns once it has ended and every call it queued has been made; the
    // window takes its events meanwhile. What escapes `work` escapes here.
    void run(const std::function<void()> &work);
    // From any thread: `call` runs on the window's thread after every call queued before it. post() returns at
    // once; callAndWait() once `call` has run.
    void post(std::function<void()> call);
    void callAndWait(const std::function<void()> &call);

    // From any thread: whether a worker waits for room among the queued calls, and how many wait to be made.
    bool waitingForRoom() const { return m_waitingForRoom; }
    std::size_t queuedCalls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }

    // On the window's thread: shows where the work stands.
    void showProgress(const QString &text);
    // From any thread: queues showProgress().
    void postProgress(const std::string &text);
    // From any thread: true once a close of the window was asked for; the window closes when the operation has
    // ended.
    bool stopRequested() const { return m_stopRequested; }
    bool closeAsked() const { return m_stopRequested; }
    // From any thread: true once a close was asked for a second time: the request under way is given up at once.
    bool stopUrgent() const { return m_urgent; }
    // From the worker: waits until `until`, or until a close is asked for (then at once); true when one was.
    bool waitUntil(std::chrono::steady_clock::time_point until);
    // On the window's thread: gives the window back before a closing dialog: input, the normal cursor.
    void release();
    // True while some operation holds the window.
    static bool active();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Call {
        std::function<void()> run;
        bool *done = nullptr; // set once it ran, for callAndWait
        std::exception_ptr *failed = nullptr;
        bool progress = false; // a progress text
    };
    void queue(Call call);
    // On the window's thread: makes the calls queued so far.
    void makeCalls();
    void lockForm();
    void unlockForm();

    QMainWindow &m_window;
    QStatusBar &m_statusBar;
    QString m_stopping;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_urgent{false};
    bool m_released = false;
    std::vector<QMetaObject::Connection> m_guards;
    std::vector<QPointer<QLineEdit>> m_madeReadOnly;

    std::mutex m_mutex;
    std::condition_variable m_changed; // a call made, the work ended, or a close asked for
    std::deque<Call> m_calls;
    bool m_callsPosted = false; // a makeCalls() is on its way to the window's thread
    std::size_t m_mostQueued;
    std::atomic<bool> m_waitingForRoom{false};
    bool m_progressShown = false; // the last call made showed a progress text
    QElapsedTimer m_sinceCalls;   // since the last batch of calls was made
    bool m_workEnded = false;
    QEventLoop *m_loop = nullptr;
};
