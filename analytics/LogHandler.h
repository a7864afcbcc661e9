#pragma once

#include <QLoggingCategory>
#include <QString>

#include <functional>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcTavlin)

// Minimum level plus callback through which every message of the analytics client goes.
// The callback may be called from any thread and must be safe there.
struct LogHandler {
    enum class LogLevel : int { debug = 0, info = 1, error = 2 };
    using Callback = std::function<void(LogLevel, const QString &)>;

    LogHandler() = default;
    LogHandler(LogLevel level, Callback callback);

    LogLevel logLevel = LogLevel::info;
    Callback handler;

    static std::optional<LogLevel> levelFromRawValue(int rawValue);
    static QString description(LogLevel level);

    // The standard handler writes to the "Tavlin.LogHandler" logging category.
    static LogHandler standard(LogLevel level);
    // Writes "[Tavlin: LEVEL] message" lines to standard output.
    static LogHandler print(LogLevel level);
    static QString printLine(LogLevel level, const QString &message);

    bool accepts(LogLevel level) const { return static_cast<int>(level) >= static_cast<int>(logLevel); }
    void log(LogLevel level, const QString &message) const;
};

namespace tavlin {

// Builds the text only when the handler exists and takes the level.
template <typename MakeText>
void log(const std::optional<LogHandler> &handler, LogHandler::LogLevel level, MakeText &&makeText)
{
    if (handler && handler->accepts(level) && handler->handler)
        handler->handler(level, makeText());
}

} // namespace tavlin
