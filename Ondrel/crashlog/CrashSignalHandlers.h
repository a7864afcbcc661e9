#pragma once

// The async-signal-safe half of the crash log, used by CrashLogger only. Everything a
// handler needs (paths, fixed buffers, a pipe for the stack, the UTC offset) is prepared
// before a crash; inside a handler only write(2), open(2), rename(2), unlink(2) and their kin run.

#include <QString>

#include <cstddef>

namespace crashsafe {

// Not signal-safe: copies the paths, opens a reserve log descriptor and the stack pipe,
// primes backtrace() so its first call never loads a library inside a handler.
void prepare(const QString &logPath, const QString &pendingPath);

// The local time's offset from UTC, refreshed on every log entry, so a handler can stamp
// local time without touching the time-zone database.
void setUtcOffset(long seconds);

// sigaltstack for the calling thread, then sigaction for every fatal signal.
void installSignalHandlers(void (*handler)(int));

// The body of the fatal-signal handler; never returns.
[[noreturn]] void onFatalSignal(int signalNumber);

// Set once a crash has been recorded, so a later signal of the same crash (the SIGABRT
// that follows an uncaught exception) does not replace the record.
void markRecorded();

// Last resort of the terminate handler when the normal path failed (out of memory).
void writeExceptionRecordRaw(const char *message);

// Restores the default action of the signal and raises it; the process ends by it.
[[noreturn]] void dieBySignal(int signalNumber);

const char *signalNameRaw(int signalNumber); // nullptr for signals not in the table

} // namespace crashsafe
