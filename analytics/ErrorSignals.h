#pragma once

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

enum class ErrorCategory { thrownException, userInput, appState };

QString rawValue(ErrorCategory category);
// Exact, case-sensitive match of the raw value.
std::optional<ErrorCategory> errorCategoryFromRawValue(const QString &rawValue);

// Any error that can describe itself.
class LocalizedError {
public:
    virtual ~LocalizedError() = default;
    virtual QString localizedDescription() const = 0;
};

// An error that names itself.
class IdentifiableError : public LocalizedError {
public:
    virtual QString id() const = 0;
};

// Gives any error an identifier; describes itself as the wrapped error does.
class AnyIdentifiableError final : public IdentifiableError {
public:
    AnyIdentifiableError(QString id, std::shared_ptr<const LocalizedError> error);
    QString id() const override { return m_id; }
    QString localizedDescription() const override { return errorDescription(); }
    QString errorDescription() const;
    const std::shared_ptr<const LocalizedError> &error() const { return m_error; }

private:
    QString m_id;
    std::shared_ptr<const LocalizedError> m_error;
};

AnyIdentifiableError withId(const std::shared_ptr<const LocalizedError> &error, const QString &id);

// The destination of the latest navigation signal of the process.
class NavigationStatus {
public:
    static NavigationStatus &shared();
    std::optional<QString> previousNavigationPath() const;
    void setPreviousNavigationPath(const std::optional<QString> &path);

private:
    mutable std::mutex m_mutex;
    std::optional<QString> m_previousNavigationPath;
};
