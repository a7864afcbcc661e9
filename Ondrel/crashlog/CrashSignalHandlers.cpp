/*
 * Writes the crash log entry and the pending crash record from inside a fatal-signal handler,
 * using only fixed static buffers, raw descriptors and arithmetic. `prepare` must run first: it
 * fills the path arrays, opens a reserve log descriptor and the stack pipe, and primes
 * backtrace(). `installSignalHandlers` then routes the fatal signals to a handler. `onFatalSignal`
 * admits one thread, logs the signal, writes the record twice (first bare, then with a captured
 * stack), logs any breadcrumbs and ends the process through `dieBySignal`. `g_recorded` is shared
 * with the exception path so that one crash leaves only one record.
 */
#include "crashlog/CrashSignalHandlers.h"

#include "platform/CrashReporting.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

namespace crashsafe {

namespace {

// The same five signals `signalNameRaw` names; any of them reaching the handler ends the process.
constexpr int fatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t pathCapacity = 4096;
// A floor for the alternate stack; `installSignalHandlers` takes four times SIGSTKSZ when that is
// larger.
constexpr std::size_t altStackMinBytes = 64 * 1024;
// Caps on the record: frames asked of backtrace(), then bytes of stack and of each string taken
// before JSON escaping.
constexpr int maxFrames = 10;
constexpr std::size_t maxStackChars = 500;
constexpr std::size_t maxMessageChars = 200;
// Put before each message copied to stderr, so the line carries the category name that normal log
// entries use.
constexpr char unifiedLogPrefix[] = "com.morvane.clipboard.CrashLogger: ";

// Fixed-size text builder; silently truncates, never allocates.
template<std::size_t N>
struct Buffer {
    char data[N] = {};
    std::size_t len = 0;

    void clear()
    {
        len = 0;
        data[0] = '\0';
    }
    void add(const char *s, std::size_t n)
    {
        // One byte is always kept for the terminator, so once len reaches N - 1 further text is
        // dropped and data stays a valid C string.
        const std::size_t room = N - 1 - len;
        n = std::min(n, room);
        std::memcpy(data + len, s, n);
        len += n;
        data[len] = '\0';
    }
    void add(const char *s) { add(s, std::strlen(s)); }
    void add(char c) { add(&c, 1); }
    // Digits are collected in reverse, padded with zeros to minDigits, then copied out with any
    // sign first: -5 with minDigits 3 gives "-005", 7 with minDigits 2 gives "07".
    void addNumber(long long value, int minDigits = 1)
    {
        char digits[24];
        int count = 0;
        const bool negative = value < 0;
        // Negating in unsigned arithmetic keeps the most negative long long from overflowing.
        unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                        : static_cast<unsigned long long>(value);
        do {
            digits[count++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 && count < 20);
        // Padding stops at 20 digits, the size of the digits array's useful part.
        while (count < minDigits && count < 20)
            digits[count++] = '0';
        if (negative)
            add('-');
        while (count > 0)
            add(digits[--count]);
    }
};

// Filled by `prepare` in the file-name encoding and read by the handler; a path longer than 4095
// bytes is cut.
char g_logPath[pathCapacity];
char g_pendingPath[pathCapacity];
char g_pendingTempPath[pathCapacity];
int g_reserveLogFd = -1; // used when open(2) fails inside a handler (descriptors exhausted)
// Read end and write end of a non-blocking pipe, so backtrace_symbols_fd can be captured without
// allocating; -1 when pipe2 failed.
int g_stackPipe[2] = {-1, -1};
std::atomic<long> g_utcOffset{0};
// Set by the first record of a crash, from either the exception path (`markRecorded`) or the
// signal handler.
std::atomic<bool> g_recorded{false};
// Kernel thread id of the thread that entered the handler first; 0 while no handler runs.
std::atomic<pid_t> g_handlingThread{0};

// Static rather than on the (small) alternate stack; only one handler runs at a time.
Buffer<512> g_line;
// Worst case for the record: each of 200 + 200 + 500 input bytes escapes to six, 5400 bytes, plus
// the fixed keys and the timestamp, which stays within 8192.
Buffer<4096> g_stackRaw;
Buffer<8192> g_record;

void copyPath(char *target, const QString &path, const char *suffix = "")
{
    // The suffix is added to the encoded bytes, so the temporary path is the pending path plus
    // ".tmp".
    const QByteArray encoded = QFile::encodeName(path) + suffix;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(encoded.size()), pathCapacity - 1);
    std::memcpy(target, encoded.constData(), n);
    target[n] = '\0';
}

// False when not all of it was written.
bool writeAll(int fd, const char *data, std::size_t len)
{
    // EINTR retries the same write; a short write advances and loops; a zero or an error gives up
    // so the loop cannot spin.
    while (len > 0) {
        const ssize_t written = ::write(fd, data, len);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        len -= static_cast<std::size_t>(written);
    }
    return true;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian), pure arithmetic.
void civilFromDays(long long z, long long &year, int &month, int &day)
{
    // Month numbering starts at March internally (mp 0 is March), so mp 10 and 11 are January and
    // February and belong to the next year, hence the adjustments on the last two lines.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

template<std::size_t N>
void addTimestamp(Buffer<N> &out)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Local seconds come from the stored offset rather than the time-zone database.
    const long long local = static_cast<long long>(now.tv_sec) + g_utcOffset.load(std::memory_order_relaxed);
    long long days = local / 86400;
    long long secs = local % 86400;
    // Division truncates toward zero: local -1 gives days 0 and secs -1, corrected to the previous
    // day's second 86399.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    long long year = 0;
    int month = 0;
    int day = 0;
    civilFromDays(days, year, month, day);
    out.addNumber(year, 4);
    out.add('-');
    out.addNumber(month, 2);
    out.add('-');
    out.addNumber(day, 2);
    out.add(' ');
    // secs 3725 prints as 01:02:05; with the date, year padded to four digits and the milliseconds
    // to three.
    out.addNumber(secs / 3600, 2);
    out.add(':');
    out.addNumber((secs / 60) % 60, 2);
    out.add(':');
    out.addNumber(secs % 60, 2);
    out.add('.');
    out.addNumber(now.tv_nsec / 1000000, 3);
}

// JSON string body: quotes, backslashes and controls escaped; non-ASCII bytes become '?'
// so a cut never splits a UTF-8 sequence and the record always parses.
template<std::size_t N>
void addJsonEscaped(Buffer<N> &out, const char *s, std::size_t len, std::size_t maxChars)
{
    // maxChars limits input bytes, not output: escapes may make the output longer.
    for (std::size_t i = 0; i < len && i < maxChars; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out.add('\\');
            out.add(static_cast<char>(c));
        } else if (c == '\n') {
            out.add("\\n");
        } else if (c < 0x20 || c == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            out.add("\\u00");
            out.add(hex[c >> 4]);
            out.add(hex[c & 0xf]);
        } else if (c >= 0x80) {
            out.add('?');
        } else {
            out.add(static_cast<char>(c));
        }
    }
}

void writeLogEntry(const char *message, const char *details = nullptr)
{
    // The formatted line is capped at 511 bytes; details are not, as they are written straight
    // from their own buffer.
    g_line.clear();
    g_line.add('[');
    addTimestamp(g_line);
    g_line.add("] ");
    g_line.add(message);
    g_line.add('\n');

    // Opened per entry so each write appends at the current end.
    int fd = ::open(g_logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const bool opened = fd >= 0;
    // When open fails, as with descriptors exhausted, the descriptor `prepare` opened is used and
    // is left open afterwards.
    if (!opened)
        fd = g_reserveLogFd;
    if (fd >= 0) {
        writeAll(fd, g_line.data, g_line.len);
        // Details are written straight from their buffer, each line indented by two spaces.
        if (details && *details) {
            const char *line = details;
            // "a\nb" becomes "  a" and "  b" on two lines; a trailing newline ends the loop
            // without an empty indented line.
            while (*line) {
                const char *end = std::strchr(line, '\n');
                const std::size_t n = end ? static_cast<std::size_t>(end - line) : std::strlen(line);
                writeAll(fd, "  ", 2);
                writeAll(fd, line, n);
                writeAll(fd, "\n", 1);
                line += n + (end ? 1 : 0);
            }
        }
    }
    // Only a descriptor opened here is closed; the reserve descriptor stays for later entries.
    if (opened)
        ::close(fd);

    // The message reaches stderr even when no log file could be opened.
    writeAll(STDERR_FILENO, unifiedLogPrefix, sizeof unifiedLogPrefix - 1);
    writeAll(STDERR_FILENO, message, std::strlen(message));
    writeAll(STDERR_FILENO, "\n", 1);
}

// Whole-file replacement through a temporary and rename(2), so the next launch finds either
// the previous record or the complete new one: a temporary not written whole (a full disk) is
// removed, never renamed into place.
void writeRecord(const char *type, const char *message, const char *stack, std::size_t stackLen)
{
    // The record is one JSON object with type, message, stack and a local timestamp.
    g_record.clear();
    g_record.add("{\"type\":\"");
    addJsonEscaped(g_record, type, std::strlen(type), maxMessageChars);
    g_record.add("\",\"message\":\"");
    addJsonEscaped(g_record, message, std::strlen(message), maxMessageChars);
    g_record.add("\",\"stack\":\"");
    addJsonEscaped(g_record, stack, stackLen, maxStackChars);
    g_record.add("\",\"timestamp\":\"");
    addTimestamp(g_record);
    g_record.add("\"}");

    // A failed open leaves any earlier record in place.
    const int fd = ::open(g_pendingTempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool whole = writeAll(fd, g_record.data, g_record.len);
    // close(2) reports a write the file system could not finish.
    if (::close(fd) == 0 && whole)
        ::rename(g_pendingTempPath, g_pendingPath);
    else
        ::unlink(g_pendingTempPath);
}

void captureStack()
{
    g_stackRaw.clear();
    // Without a pipe from `prepare` the stack stays empty.
    if (g_stackPipe[0] < 0)
        return;
    char scratch[256];
    // Leftover bytes from an earlier capture are drained; the pipe is non-blocking, so the read
    // returns once it is empty.
    while (::read(g_stackPipe[0], scratch, sizeof scratch) > 0) {
    }
    void *frames[maxFrames];
    const int count = backtrace(frames, maxFrames);
    // Symbols go through the pipe so that no heap buffer is asked of backtrace_symbols.
    backtrace_symbols_fd(frames, count, g_stackPipe[1]);
    ssize_t n = 0;
    while ((n = ::read(g_stackPipe[0], scratch, sizeof scratch)) > 0)
        g_stackRaw.add(scratch, static_cast<std::size_t>(n));
    // Trailing newlines are removed; text past 4095 bytes was already cut by the buffer.
    while (g_stackRaw.len > 0 && g_stackRaw.data[g_stackRaw.len - 1] == '\n')
        g_stackRaw.data[--g_stackRaw.len] = '\0';
}

} // namespace

// Returns nullptr for any other number, and the handler then writes "SIG" followed by the number.
const char *signalNameRaw(int signalNumber)
{
    switch (signalNumber) {
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGBUS: return "SIGBUS";
    case SIGSEGV: return "SIGSEGV";
    default: return nullptr;
    }
}

void prepare(const QString &logPath, const QString &pendingPath)
{
    // The temporary path shares the pending path's folder, so rename(2) replaces the record within
    // one file system.
    copyPath(g_logPath, logPath);
    copyPath(g_pendingPath, pendingPath);
    copyPath(g_pendingTempPath, pendingPath, ".tmp");
    // Calling again with new paths closes the old reserve descriptor and opens one on the new log.
    if (g_reserveLogFd >= 0)
        ::close(g_reserveLogFd);
    g_reserveLogFd = ::open(g_logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // The pipe is created once and kept across calls.
    if (g_stackPipe[0] < 0 && ::pipe2(g_stackPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_stackPipe[0] = g_stackPipe[1] = -1;
    // The first backtrace() call may load a library; doing it here keeps that out of the handler.
    void *frames[1];
    backtrace(frames, 1);
}

void setUtcOffset(long seconds)
{
    g_utcOffset.store(seconds, std::memory_order_relaxed);
}

void installSignalHandlers(void (*handler)(int))
{
    // One alternate stack for the installing (main) thread, kept for the life of the process.
    static void *altStack = nullptr;
    static std::size_t altStackSize = 0;
    if (!altStack) {
        // mmap rather than the heap; a failed mapping leaves altStack null, and handlers are then
        // installed without an alternate stack.
        altStackSize = std::max<std::size_t>(altStackMinBytes, static_cast<std::size_t>(SIGSTKSZ) * 4);
        void *memory = ::mmap(nullptr, altStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        altStack = memory == MAP_FAILED ? nullptr : memory;
    }
    if (altStack) {
        stack_t stack{};
        stack.ss_sp = altStack;
        stack.ss_size = altStackSize;
        ::sigaltstack(&stack, nullptr);
    }
    // No SA_RESETHAND and an empty mask: the handler stays installed, and only the signal being
    // handled is blocked while it runs.
    struct sigaction action{};
    action.sa_handler = handler;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : fatalSignals)
        ::sigaction(signalNumber, &action, nullptr);
}

// Seen by `onFatalSignal`, which then keeps the record already written.
void markRecorded()
{
    g_recorded.store(true);
}

// The log line says "unknown" while the record carries the given message.
void writeExceptionRecordRaw(const char *message)
{
    writeLogEntry("UNCAUGHT EXCEPTION: unknown");
    writeRecord("exception", message, "", 0);
}

void dieBySignal(int signalNumber)
{
    // The handler is replaced by the default action before raising, so the raise cannot reenter
    // it.
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
    ::raise(signalNumber);
    // The signal is blocked while its handler runs: unblocking delivers it now.
    sigset_t set;
    // If unblocking still does not end the process, it exits with 128 plus the signal number.
    sigemptyset(&set);
    sigaddset(&set, signalNumber);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::_exit(128 + signalNumber);
}

void onFatalSignal(int signalNumber)
{
    // The compare-exchange lets only the first thread in; that thread stores its id for the later
    // checks.
    const pid_t self = ::gettid();
    pid_t expected = 0;
    // expected now holds the winning thread's id: the same thread means a fault inside the
    // handler, another means a concurrent crash.
    if (!g_handlingThread.compare_exchange_strong(expected, self)) {
        // A fault inside the handler itself: give up at once. Another thread's crash: wait,
        // the first handler ends the process.
        if (expected == self)
            dieBySignal(signalNumber);
        // Other threads wait without spinning until the winning handler ends the process.
        for (;;)
            ::pause();
    }

    // Sixteen bytes fits "SIG" and any int.
    Buffer<16> name;
    if (const char *known = signalNameRaw(signalNumber)) {
        name.add(known);
    } else {
        name.add("SIG");
        name.addNumber(signalNumber);
    }
    // For example "SIGNAL CAUGHT: <number> (SIGSEGV)".
    Buffer<64> caught;
    caught.add("SIGNAL CAUGHT: ");
    caught.addNumber(signalNumber);
    caught.add(" (");
    caught.add(name.data, name.len);
    caught.add(')');
    writeLogEntry(caught.data);

    // The exchange also marks the record, so a second signal of the same crash skips this block.
    if (!g_recorded.exchange(true)) {
        const char *message = name.data;
        // First without the stack: unwinding a smashed stack may fault, and the record must exist.
        writeRecord("signal", message, "", 0);
        captureStack();
        writeRecord("signal", message, g_stackRaw.data, g_stackRaw.len);
    }

    // The text, when there is any, is written as indented detail lines.
    const char *breadcrumbs = platform::CrashReporting::breadcrumbText();
    if (breadcrumbs && *breadcrumbs)
        writeLogEntry("Breadcrumbs:", breadcrumbs);
    // The last line written before the process ends by its own signal.
    writeLogEntry("--- Flush before exit ---");
    dieBySignal(signalNumber);
}

} // namespace crashsafe
