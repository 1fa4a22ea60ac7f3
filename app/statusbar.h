// The window's status bar, which shows a message too long for it cut in the middle, the whole text as its tooltip.
#pragma once

#include <QStatusBar>

class StatusBar : public QStatusBar {
    Q_OBJECT
public:
    explicit StatusBar(QWidget *parent = nullptr);
    // The current message as it is drawn at the bar's present width: whole, or with its middle left out ("…").
    QString shownMessage() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRect messageRect() const;
    QString m_ownToolTip; // the tooltip this bar set for a message it cut, if it still stands
};
