#pragma once

#include <QString>

#include <functional>

// A short text in a small bubble near the top of the screen for a given time, then faded out.
// The bubble never takes the keyboard; a new message replaces the one on screen.
namespace HUDNotification
{

// What shows a message on the main thread; the entry hands the view layer's to the services
// that tell the user something. Without one, messages only go to the log category.
using Presenter = std::function<void(const QString &message, int durationMs)>;

// Has `presenter` show `message` verbatim for `durationSeconds`, then a 0.3 s fade. Returns at
// once: the work runs later on the main thread. Any thread may call it.
void showHUDMessage(const Presenter &presenter, const QString &message, double durationSeconds = 1.5);

} // namespace HUDNotification
