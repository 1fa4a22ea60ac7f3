// The window while an operation works.
#include "app/busywindow.h"

#include "service/httpclient.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>

namespace {

// Events are let through at least this often while an operation works.
constexpr qint64 kEventIntervalMs = 50;

BusyWindow *g_active = nullptr;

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

BusyWindow::BusyWindow(QMainWindow &window, QStatusBar &statusBar, HttpClient &http, QString stopping)
    : m_window(window), m_statusBar(statusBar), m_http(http), m_stopping(std::move(stopping)) {
    g_active = this;
    qApp->installEventFilter(this);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_http.setWaitHook([this] { letWindowBreathe(false); });
    lockForm();
    // A close that waited behind a modal loop that took no input (the keyring's) arrives now.
    letWindowBreathe(true);
    m_sinceEvents.start();
}

bool BusyWindow::stopRequested() {
    letWindowBreathe(!m_askedBefore);
    m_askedBefore = true;
    return m_stopRequested;
}

bool BusyWindow::waitUntil(std::chrono::steady_clock::time_point until) {
    letWindowBreathe(true);
    while (!m_stopRequested) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        QEventLoop loop;
        QTimer::singleShot(int(std::min<long long>(left.count(), 200)), &loop, &QEventLoop::quit);
        m_waitLoop = &loop;
        loop.exec();
        m_waitLoop = nullptr;
    }
    m_sinceEvents.restart();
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

BusyWindow::~BusyWindow() {
    release();
    g_active = nullptr;
    if (m_stopRequested)
        m_window.close();
}

void BusyWindow::release() {
    if (m_released)
        return;
    m_released = true;
    unlockForm();
    m_http.setWaitHook({});
    QApplication::restoreOverrideCursor();
    qApp->removeEventFilter(this);
}

bool BusyWindow::active() {
    return g_active != nullptr;
}

void BusyWindow::showProgress(const QString &text) {
    if (!m_stopRequested)
        m_statusBar.showMessage(text);
    letWindowBreathe(false);
}

void BusyWindow::letWindowBreathe(bool force) {
    if (!force && m_sinceEvents.elapsed() < kEventIntervalMs)
        return;
    m_sinceEvents.restart();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool BusyWindow::eventFilter(QObject *watched, QEvent *event) {
    if (watched == &m_window && event->type() == QEvent::Close) {
        // The row under way finishes; the operation then stops and the window closes.
        event->ignore();
        if (!m_stopRequested) {
            m_stopRequested = true;
            m_statusBar.showMessage(m_stopping);
        }
        if (m_waitLoop) // a pause the cloud asked for ends at once
            m_waitLoop->quit();
        return true;
    }
    if (isUserInput(event->type()) && watched->isWidgetType() && static_cast<QWidget *>(watched)->window() == &m_window)
        return true;
    return false;
}
