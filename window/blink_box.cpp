/*
 * Flashes a line edit's background between red and its own colour, pausing between changes while
 * the window keeps handling events. BlinkBox gives the field focus first, then makes kChanges
 * changes; that count is even, so a field that lives through the blink ends in its own colour.
 * BlinkBoxes stops at the first blank field.
 */
#include "window/blink_box.h"

#include <QColor>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QTimer>

#include "core/text.h"

namespace larvesta {

namespace {

constexpr int kChanges = 8;
constexpr qint64 kPauseMs = 100;
const QColor kHighlight(255, 0, 0);

QColor Background(const QLineEdit& field) { return field.palette().color(QPalette::Base); }

void SetBackground(QLineEdit& field, const QColor& colour) {
    QPalette palette = field.palette();
    palette.setColor(QPalette::Base, colour);
    field.setPalette(palette);
}

// Handles events until more than kPauseMs have passed on a steady clock.
void Pause() {
    QElapsedTimer clock;
    clock.start();
    while (!clock.hasExpired(kPauseMs)) {
        QEventLoop loop;
        // The timer is set just past the time left (30 ms elapsed gives 71 ms), and the loop
        // repeats if it wakes early.
        QTimer::singleShot(static_cast<int>(kPauseMs - clock.elapsed() + 1), &loop, &QEventLoop::quit);
        loop.exec();
    }
}

}  // namespace

bool BlinkBox(QLineEdit* field, bool onlyIfBlank) {
    if (onlyIfBlank && !IsBlank(field->text().toStdString())) return false;
    const QColor own = Background(*field);
    field->setFocus(Qt::OtherFocusReason);
    // The events handled in the pauses may close the window and destroy the field.
    const QPointer<QLineEdit> alive(field);
    for (int i = 0; i < kChanges && alive; ++i) {
        // Each step compares with the current colour, so the steps alternate red, own, red and so
        // on.
        SetBackground(*field, Background(*field) == own ? kHighlight : own);
        Pause();
    }
    return true;
}

bool BlinkBoxes(const QList<QLineEdit*>& fields) {
    for (QLineEdit* field : fields) {
        if (BlinkBox(field, true)) return true;
    }
    return false;
}

}  // namespace larvesta
