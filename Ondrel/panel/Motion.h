#pragma once

#include <QByteArray>
#include <QEasingCurve>
#include <QVariant>

#include <functional>

class QObject;

// The panel's one way to animate. Durations become zero when the desktop asks for reduced
// motion and under tests, so every change then lands at once.
namespace Motion
{

constexpr int hoverMs = 100;
constexpr int selectionMs = 150;
constexpr int layoutMs = 200;
constexpr int fadeInMs = 200;
constexpr int fadeOutMs = 150;

void setReduceMotion(bool reduce);
// Asks the desktop (its settings portal) whether animations are on; the answer comes later.
void followDesktopSetting();
int duration(int ms);
// Animates a property to `end`, or sets it at once when the duration is zero. `done` runs
// either way once the property holds its end value. Returns the running animation, if any.
QObject *animate(QObject *target, const QByteArray &property, const QVariant &end, int ms, QEasingCurve::Type curve,
                 std::function<void()> done = {});

// Runs `step` with values from `from` to `to`, owned by `owner`; with a zero duration, once
// with `to`. Returns the running animation (null when none runs) so a caller can stop it.
QObject *animateValue(QObject *owner, qreal from, qreal to, int ms, QEasingCurve::Type curve,
                      std::function<void(qreal)> step);

} // namespace Motion
