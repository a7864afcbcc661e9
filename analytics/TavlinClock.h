#pragma once

#include <QDateTime>

#include <functional>

namespace tavlin {

// The client's notion of "now", in the current time zone. Tests install a fixed clock
// (in any time zone: day texts and calendar values follow the zone of the returned time).
QDateTime now();
void setNowProviderForTesting(std::function<QDateTime()> provider); // empty restores the system clock

// Runs fn on the thread that owns the QCoreApplication (queued), optionally after a delay.
// Without an application object nothing runs.
void runOnMainThread(std::function<void()> fn, int delayMs = 0);
bool isMainThread();

} // namespace tavlin
