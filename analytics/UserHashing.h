#pragma once

#include <QSettings>
#include <QString>

#include <memory>

// 64 lower-case hexadecimal digits of SHA-256(input + salt).
QString sha256Hex(const QString &input, const QString &salt);

// "com.tavlin." plus the last 12 digits of the unsalted hash of the application identifier.
QString suiteName(const QString &telemetryAppID);

// The per-application defaults suite of a configuration, given its settings folder and
// application identifier: an INI file named after the suite in that folder. None without a folder.
std::unique_ptr<QSettings> suiteUserDefaults(const QString &settingsDirectory, const QString &telemetryAppID);
