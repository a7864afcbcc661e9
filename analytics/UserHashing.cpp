/*
 * Turns an application id into a stable settings file: the last 12 hex digits of its SHA-256 name
 * an INI file in the settings folder.
 */
#include "UserHashing.h"

#include <QCryptographicHash>

namespace {
constexpr int kSuiteDigestCharacters = 12;
}

QString sha256Hex(const QString &input, const QString &salt)
{
    // The salt is appended before hashing, and the text is hashed as UTF-8.
    return QString::fromLatin1(
        QCryptographicHash::hash((input + salt).toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString suiteName(const QString &telemetryAppID)
{
    return QStringLiteral("com.tavlin.") + sha256Hex(telemetryAppID, QString()).right(kSuiteDigestCharacters);
}

std::unique_ptr<QSettings> suiteUserDefaults(const QString &settingsDirectory, const QString &telemetryAppID)
{
    // With an empty folder there is no suite, so callers such as the trial tracker store nothing.
    if (settingsDirectory.isEmpty())
        return nullptr;
    return std::make_unique<QSettings>(settingsDirectory + QLatin1Char('/') + suiteName(telemetryAppID)
                                           + QStringLiteral(".conf"),
                                       QSettings::IniFormat);
}
