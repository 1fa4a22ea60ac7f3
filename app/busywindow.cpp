// The window while an operation works.
#include "app/busywindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QEventLoop>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <iostream>
#include <thread>

namespace {

BusyWindow *g_active = nullptr;

// How long a progress text stands before a dialog that follows it at once.
constexpr int kProgressShownMs = 50;
// How far apart the batches of calls a worker queued are made.
constexpr int kCallsApartMs = 20;

bool isUserInput(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

} // namespace

BusyWindow::BusyWindow(QMainWindow &window, QStatusBar &statusBar, QString stopping, std::size_t mostQueued)
    : m_window(window), m_statusBar(statusBar), m_stopping(std::move(stopping)),
      m_mostQueued(std::max<std::size_t>(1, mostQueued)) {
    g_active = this;
    qApp->installEventFilter(this);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    lockForm();
    // A close that waited behind a modal loop that took no input (the keyring's) arrives now, before anything is
    // read or sent; input that waited is dropped.
    QCoreApplication::processEvents();
}

BusyWindow::~BusyWindow() {
    release();
    g_active = nullptr;
    if (m_stopRequested)
        m_window.close();
}

void BusyWindow::run(const std::function<void()> &work) {
    QEventLoop loop;
    m_loop = &loop;
    std::exception_ptr escaped;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            escaped = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_workEnded = true;
        }
        m_changed.notify_all();
        post([this] {
            if (m_loop)
                m_loop->quit();
        });
    });
    loop.exec();
    // The loop ends before the work only when the application quits: the calls the work still makes are made here.
    for (;;) {
        makeCalls();
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_workEnded && m_calls.empty())
            break;
        m_changed.wait(lock, [this] { return m_workEnded || !m_calls.empty(); });
    }
    worker.join();
    m_loop = nullptr;
    if (escaped)
        std::rethrow_exception(escaped);
}

void BusyWindow::queue(Call call) {
    bool schedule = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A window's thread held up elsewhere must not let the reports pile up without end: the worker waits.
        if (QThread::currentThread() != thread() && m_calls.size() >= m_mostQueued) {
            m_waitingForRoom = true;
            m_changed.wait(lock, [this] { return m_calls.size() < m_mostQueued; });
            m_waitingForRoom = false;
        }
        m_calls.push_back(std::move(call));
        schedule = !std::exchange(m_callsPosted, true);
    }
    // The calls are made in batches a little apart: one pass of the window's loop, and one repaint, for all the
    // rows a batch went through meanwhile rather than for each of them. A call after a quiet while goes at once.
    if (schedule)
        QMetaObject::invokeMethod(
            this,
            [this] {
                const qint64 apart = m_sinceCalls.isValid() ? m_sinceCalls.elapsed() : kCallsApartMs;
                QTimer::singleShot(int(std::max<qint64>(0, kCallsApartMs - apart)), this, [this] { makeCalls(); });
            },
            Qt::QueuedConnection);
}

void BusyWindow::post(std::function<void()> call) {
    queue({std::move(call), nullptr, nullptr, false});
}

void BusyWindow::callAndWait(const std::function<void()> &call) {
    if (QThread::currentThread() == thread())
        return call();
    bool done = false;
    std::exception_ptr failed;
    queue({call, &done, &failed, false});
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return done; });
    }
    if (failed)
        std::rethrow_exception(failed);
}

void BusyWindow::makeCalls() {
    m_sinceCalls.start();
    for (;;) {
        Call call;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_calls.empty()) {
                m_callsPosted = false;
                return;
            }
            // A dialog, or whatever else the worker waits for, that comes right after a progress text waits a
            // moment while the window shows it: the closing counts stand in the status bar before the dialog.
            if (m_calls.front().done && std::exchange(m_progressShown, false) && m_loop) {
                QTimer::singleShot(kProgressShownMs, this, [this] { makeCalls(); });
                return;
            }
            call = std::move(m_calls.front());
            m_calls.pop_front();
            m_progressShown = call.progress;
        }
        if (m_waitingForRoom)
            m_changed.notify_all();
        // The window's own members report their failures themselves; what escapes one all the same goes to the
        // worker that waits for it, or, from a call nobody waits for, to the standard error stream.
        std::exception_ptr failed;
        try {
            if (call.run)
                call.run();
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed && !call.done) {
            try {
                std::rethrow_exception(failed);
            } catch (const std::exception &error) {
                std::cerr << "A report of the operation was lost: " << error.what() << std::endl;
            } catch (...) {
                std::cerr << "A report of the operation was lost" << std::endl;
            }
        }
        if (call.done) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                *call.failed = failed;
                *call.done = true;
            }
            m_changed.notify_all();
        }
    }
}

bool BusyWindow::waitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_until(lock, until, [this] { return m_stopRequested.load(); });
    return m_stopRequested;
}

void BusyWindow::lockForm() {
    QWidget *form = m_window.centralWidget();
    if (!form)
        return;
    // Read-only rather than disabled, so the form keeps its look; what gets past read-only is put back.
    for (QLineEdit *field : form->findChildren<QLineEdit *>()) {
        if (!field->isReadOnly()) {
            field->setReadOnly(true);
            m_madeReadOnly.push_back(field);
        }
        QPointer<QLineEdit> guarded(field);
        m_guards.push_back(connect(field, &QLineEdit::textChanged, this, [guarded, kept = field->text()] {
            if (guarded && guarded->text() != kept) {
                const QSignalBlocker quiet(guarded.data());
                guarded->setText(kept);
            }
        }));
    }
    for (QAbstractButton *button : form->findChildren<QAbstractButton *>()) {
        if (!button->isCheckable())
            continue;
        QPointer<QAbstractButton> guarded(button);
        m_guards.push_back(connect(button, &QAbstractButton::toggled, this, [guarded, kept = button->isChecked()] {
            if (guarded && guarded->isChecked() != kept) {
                const QSignalBlocker quiet(guarded.data());
                guarded->setChecked(kept);
            }
        }));
    }
    for (QComboBox *box : form->findChildren<QComboBox *>()) {
        QPointer<QComboBox> guarded(box);
        m_guards.push_back(connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                                   [guarded, kept = box->currentIndex()] {
                                       if (guarded && guarded->currentIndex() != kept) {
                                           const QSignalBlocker quiet(guarded.data());
                                           guarded->setCurrentIndex(kept);
                                       }
                                   }));
    }
}

void BusyWindow::unlockForm() {
    for (const QMetaObject::Connection &guard : m_guards)
        disconnect(guard);
    m_guards.clear();
    for (const QPointer<QLineEdit> &field : m_madeReadOnly) {
        if (field)
            field->setReadOnly(false);
    }
    m_madeReadOnly.clear();
}

void BusyWindow::release() {
    if (m_released)
        return;
    m_released = true;
    unlockForm();
    QApplication::restoreOverrideCursor();
    qApp->removeEventFilter(this);
}

bool BusyWindow::active() {
    return g_active != nullptr;
}

void BusyWindow::showProgress(const QString &text) {
    if (!m_stopRequested)
        m_statusBar.showMessage(text);
}

void BusyWindow::postProgress(const std::string &text) {
    queue({[this, shown = QString::fromStdString(text)] { showProgress(shown); }, nullptr, nullptr, true});
}

bool BusyWindow::eventFilter(QObject *watched, QEvent *event) {
    if (watched == &m_window && event->type() == QEvent::Close) {
        // The row under way finishes; the operation then stops and the window closes.
        event->ignore();
        if (m_stopRequested)
            m_urgent = true;
        if (!m_stopRequested) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stopRequested = true;
            }
            m_changed.notify_all(); // a pause the cloud asked for ends at once
            m_statusBar.showMessage(m_stopping);
        }
        return true;
    }
    if (isUserInput(event->type()) && watched->isWidgetType() && static_cast<QWidget *>(watched)->window() == &m_window)
        return true;
    return false;
}
