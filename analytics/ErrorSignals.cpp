/*
 * Converts error categories to and from their hyphenated text, wraps any error with a chosen
 * identifier, and keeps the latest navigation path behind a mutex.
 */
#include "ErrorSignals.h"

QString rawValue(ErrorCategory category)
{
    switch (category) {
    case ErrorCategory::thrownException: return QStringLiteral("thrown-exception");
    case ErrorCategory::userInput: return QStringLiteral("user-input");
    case ErrorCategory::appState: return QStringLiteral("app-state");
    }
    // Reached only for a value outside the three enumerators, and then yields an empty string.
    return {};
}

std::optional<ErrorCategory> errorCategoryFromRawValue(const QString &value)
{
    // Compares the input against each category's text in turn, so any other string yields nullopt.
    for (const ErrorCategory category : {ErrorCategory::thrownException, ErrorCategory::userInput, ErrorCategory::appState}) {
        if (rawValue(category) == value)
            return category;
    }
    return std::nullopt;
}

AnyIdentifiableError::AnyIdentifiableError(QString id, std::shared_ptr<const LocalizedError> error)
    : m_id(std::move(id))
    , m_error(std::move(error))
{
}

QString AnyIdentifiableError::errorDescription() const
{
    // A null wrapped error describes itself as an empty string.
    return m_error ? m_error->localizedDescription() : QString();
}

AnyIdentifiableError withId(const std::shared_ptr<const LocalizedError> &error, const QString &id)
{
    return AnyIdentifiableError(id, error);
}

NavigationStatus &NavigationStatus::shared()
{
    static NavigationStatus status;
    return status;
}

std::optional<QString> NavigationStatus::previousNavigationPath() const
{
    std::lock_guard lock(m_mutex);
    return m_previousNavigationPath;
}

void NavigationStatus::setPreviousNavigationPath(const std::optional<QString> &path)
{
    std::lock_guard lock(m_mutex);
    m_previousNavigationPath = path;
}
