#include "ErrorSignals.h"

#include "Tavlin.h"

namespace {
const QString kErrorSignal = QStringLiteral("Tavlin.Error.occurred");
const QString kErrorId = QStringLiteral("Tavlin.Error.id");
const QString kErrorCategory = QStringLiteral("Tavlin.Error.category");
const QString kErrorMessage = QStringLiteral("Tavlin.Error.message");

void sendError(SignalParameters own, const SignalParameters &parameters, std::optional<double> floatValue,
               std::optional<QString> customUserID)
{
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        own.insert(it.key(), it.value());
    Tavlin::sendInternalSignal(kErrorSignal, own, floatValue, std::move(customUserID));
}
} // namespace

QString rawValue(ErrorCategory category)
{
    switch (category) {
    case ErrorCategory::thrownException: return QStringLiteral("thrown-exception");
    case ErrorCategory::userInput: return QStringLiteral("user-input");
    case ErrorCategory::appState: return QStringLiteral("app-state");
    }
    return {};
}

std::optional<ErrorCategory> errorCategoryFromRawValue(const QString &value)
{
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

void Tavlin::errorOccurred(const QString &id, std::optional<ErrorCategory> category, std::optional<QString> message,
                           const SignalParameters &parameters, std::optional<double> floatValue,
                           std::optional<QString> customUserID)
{
    SignalParameters own{{kErrorId, id}};
    if (category)
        own.insert(kErrorCategory, rawValue(*category));
    if (message)
        own.insert(kErrorMessage, *message);
    sendError(own, parameters, floatValue, std::move(customUserID));
}

void Tavlin::errorOccurred(const IdentifiableError &identifiableError, ErrorCategory category,
                           const SignalParameters &parameters, std::optional<double> floatValue,
                           std::optional<QString> customUserID)
{
    sendError({{kErrorId, identifiableError.id()},
               {kErrorCategory, rawValue(category)},
               {kErrorMessage, identifiableError.localizedDescription()}},
              parameters, floatValue, std::move(customUserID));
}

void Tavlin::errorOccurred(const IdentifiableError &identifiableError, ErrorCategory category,
                           std::optional<QString> message, const SignalParameters &parameters,
                           std::optional<double> floatValue, std::optional<QString> customUserID)
{
    SignalParameters own{{kErrorId, identifiableError.id()}, {kErrorCategory, rawValue(category)}};
    if (message)
        own.insert(kErrorMessage, *message);
    sendError(own, parameters, floatValue, std::move(customUserID));
}

void Tavlin::navigationPathChanged(const QString &from, const QString &to, std::optional<QString> customUserID)
{
    NavigationStatus::shared().setPreviousNavigationPath(to);
    sendInternalSignal(QStringLiteral("Tavlin.Navigation.pathChanged"),
                       {{QStringLiteral("Tavlin.Navigation.schemaVersion"), QStringLiteral("1")},
                        {QStringLiteral("Tavlin.Navigation.identifier"), from + QStringLiteral(" -> ") + to},
                        {QStringLiteral("Tavlin.Navigation.sourcePath"), from},
                        {QStringLiteral("Tavlin.Navigation.destinationPath"), to}},
                       std::nullopt, std::move(customUserID));
}

void Tavlin::navigate(const QString &from, const QString &to, std::optional<QString> customUserID)
{
    navigationPathChanged(from, to, std::move(customUserID));
}

void Tavlin::navigationPathChanged(const QString &to, std::optional<QString> customUserID)
{
    navigationPathChanged(NavigationStatus::shared().previousNavigationPath().value_or(QString()), to,
                          std::move(customUserID));
}

void Tavlin::navigate(const QString &to, std::optional<QString> customUserID)
{
    navigationPathChanged(to, std::move(customUserID));
}
