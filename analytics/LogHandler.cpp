/*
 * Implements the log handler: the mapping from raw numbers to levels, the level names, and two
 * ready-made handlers that write either to the Qt logging category or straight to standard output.
 * log() forwards a message only when its level reaches the minimum and a callback is set.
 */
#include "LogHandler.h"

#include <cstdio>

Q_LOGGING_CATEGORY(lcTavlin, "Tavlin.LogHandler")

LogHandler::LogHandler(LogLevel level, Callback callback)
    : logLevel(level)
    , handler(std::move(callback))
{
}

// Only 0, 1 and 2 map to levels; any other number yields nullopt.
std::optional<LogHandler::LogLevel> LogHandler::levelFromRawValue(int rawValue)
{
    switch (rawValue) {
    case 0: return LogLevel::debug;
    case 1: return LogLevel::info;
    case 2: return LogLevel::error;
    default: return std::nullopt;
    }
}

QString LogHandler::description(LogLevel level)
{
    switch (level) {
    case LogLevel::debug: return QStringLiteral("DEBUG");
    case LogLevel::info: return QStringLiteral("INFO");
    case LogLevel::error: return QStringLiteral("ERROR");
    }
    return {};
}

LogHandler LogHandler::standard(LogLevel level)
{
    return LogHandler(level, [](LogLevel messageLevel, const QString &message) {
        switch (messageLevel) {
        case LogLevel::debug: qCDebug(lcTavlin, "%s", qUtf8Printable(message)); break;
        case LogLevel::info: qCInfo(lcTavlin, "%s", qUtf8Printable(message)); break;
        // Errors are written at critical severity, since there is no Qt error macro between
        // warning and critical.
        case LogLevel::error: qCCritical(lcTavlin, "%s", qUtf8Printable(message)); break;
        }
    });
}

QString LogHandler::printLine(LogLevel level, const QString &message)
{
    return QStringLiteral("[Tavlin: ") + description(level) + QStringLiteral("] ") + message;
}

LogHandler LogHandler::print(LogLevel level)
{
    return LogHandler(level, [](LogLevel messageLevel, const QString &message) {
        const QByteArray line = printLine(messageLevel, message).toUtf8() + '\n';
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
        // Flushed after each line so output appears at once even when standard output is buffered.
        std::fflush(stdout);
    });
}

void LogHandler::log(LogLevel level, const QString &message) const
{
    if (accepts(level) && handler)
        handler(level, message);
}
