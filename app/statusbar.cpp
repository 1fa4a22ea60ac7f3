// The window's status bar, which shows a message too long for it cut in the middle, the whole text as its tooltip.
#include "app/statusbar.h"

#include <QPaintEvent>
#include <QPainter>
#include <QSizeGrip>
#include <QStyleOption>

#include <algorithm>

StatusBar::StatusBar(QWidget *parent) : QStatusBar(parent) {}

QRect StatusBar::messageRect() const {
    // As QStatusBar places its message: from 6 pixels in to 12 before the end, and short of the size grip and of the
    // permanent widgets, the only ones shown beside a message.
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    int left = 6;
    int right = width() - 12;
    for (const QWidget *child : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!child->isVisible())
            continue;
        const bool grip = qobject_cast<const QSizeGrip *>(child) != nullptr;
        if (rightToLeft)
            left = std::max(left, child->x() + child->width() + (grip ? 0 : 2));
        else
            right = std::min(right, child->x() - (grip ? 0 : 2));
    }
    return QRect(left, 0, std::max(0, right - left), height());
}

QString StatusBar::shownMessage() const {
    return fontMetrics().elidedText(currentMessage(), Qt::ElideMiddle, messageRect().width());
}

void StatusBar::paintEvent(QPaintEvent *event) {
    const QString message = currentMessage();
    const QString shown = shownMessage();
    // The whole text as the tooltip while it is cut; a tooltip that someone else set is left alone.
    if (shown != message) {
        if (toolTip().isEmpty() || toolTip() == m_ownToolTip) {
            m_ownToolTip = message;
            setToolTip(message);
        }
    } else if (!m_ownToolTip.isEmpty()) {
        if (toolTip() == m_ownToolTip)
            setToolTip(QString());
        m_ownToolTip.clear();
    }
    if (message.isEmpty()) {
        QStatusBar::paintEvent(event);
        return;
    }
    // QStatusBar's own painting, but for the message's eliding.
    QPainter painter(this);
    QStyleOption panel;
    panel.initFrom(this);
    style()->drawPrimitive(QStyle::PE_PanelStatusBar, &panel, &painter, this);
    for (QWidget *child : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!child->isVisible() || qobject_cast<QSizeGrip *>(child))
            continue;
        QStyleOption frame(0);
        frame.rect = child->geometry().adjusted(-2, -1, 2, 1);
        frame.palette = palette();
        frame.state = QStyle::State_None;
        if (event->rect().intersects(frame.rect))
            style()->drawPrimitive(QStyle::PE_FrameStatusBarItem, &frame, &painter, child);
    }
    painter.setPen(palette().windowText().color());
    painter.drawText(messageRect(), Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}
