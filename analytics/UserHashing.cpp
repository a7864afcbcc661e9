#include "UserHashing.h"

#include "TelemetryManagerConfiguration.h"

#include <QCryptographicHash>

namespace {
constexpr int kSuiteDigestCharacters = 12;
}

QString sha256Hex(const QString &input, const QString &salt)
{
    return QString::fromLatin1(
        QCryptographicHash::hash((input + salt).toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString suiteName(const QString &telemetryAppID)
{
    return QStringLiteral("com.tavlin.") + sha256Hex(telemetryAppID, QString()).right(kSuiteDigestCharacters);
}

std::unique_ptr<QSettings> suiteUserDefaults(const TelemetryManagerConfiguration &configuration)
{
    const QString folder = configuration.settingsDirectory();
    if (folder.isEmpty())
        return nullptr;
    return std::make_unique<QSettings>(folder + QLatin1Char('/') + suiteName(configuration.telemetryAppID())
                                           + QStringLiteral(".conf"),
                                       QSettings::IniFormat);
}
