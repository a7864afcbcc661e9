#pragma once

#include <functional>

class CrashLogger;

// Qt's X11 plugin ends the process with exit(1) the moment its display connection breaks, from
// inside the event loop, while the store's writer, the capture worker and the picture decoders
// still run; the library teardown that exit() starts then crashes under them. This makes that
// end the program's own: `finish` runs on the main thread, bounded by its own deadlines, and the
// process then ends with status 1 without tearing the libraries down under running threads.
namespace DisplayLossExit
{

// Once the services exist; `log` names the end in the program's log. `finish` must not turn
// the event loop: the display is gone.
void install(CrashLogger &log, std::function<void()> finish);
// The orderly quit has run: an exit() from now on is the program's own end.
void disarm();

} // namespace DisplayLossExit
