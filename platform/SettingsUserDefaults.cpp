/*
 * Keeps preferences in an INI file through QSettings, or in an in-memory map when that file cannot
 * be used. The constructor probes an existing file first and moves an unreadable one aside, so
 * QSettings never writes over it. Whether m_settings exists is fixed at construction, and each
 * accessor picks the file or the map by that alone. sync() writes only the file-backed store and
 * warns when the write fails.
 */
#include "platform/SettingsUserDefaults.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcDefaults, "com.morvane.clipboard.UserDefaults")

namespace platform {

namespace {

// FormatError gives the format reason; any other failing status gives the read reason.
QString why(QSettings::Status status)
{
    return status == QSettings::FormatError ? QStringLiteral("not a settings file it can read")
                                            : QStringLiteral("it cannot be read");
}

} // namespace

SettingsUserDefaults::SettingsUserDefaults(const QString &filePath) : m_filePath(filePath)
{
    if (QFileInfo::exists(filePath)) {
        QSettings probe(filePath, QSettings::IniFormat);
        probe.allKeys(); // the file is read, and its status known, on first use
        const QSettings::Status status = probe.status();
        if (status != QSettings::NoError) {
            // QSettings would write its own keys over what it could not read: the user's ignore
            // list, shortcuts and choices would be gone for good.
            const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
            QString aside = filePath + QStringLiteral(".broken-") + stamp;
            for (int n = 2; QFileInfo::exists(aside); ++n)
                aside = filePath + QStringLiteral(".broken-%1-%2").arg(stamp).arg(n);
            if (QFile::rename(filePath, aside)) {
                m_loadProblem = QStringLiteral("Preferences file %1 was not read (%2); set aside as %3, preferences "
                                               "start empty")
                                    .arg(filePath, why(status), aside);
            } else {
                m_loadProblem = QStringLiteral("Preferences file %1 was not read (%2) and could not be set aside; "
                                               "preferences are kept in memory only and the file is left as it is")
                                    .arg(filePath, why(status));
                qCWarning(lcDefaults).noquote() << m_loadProblem;
                // Leaving m_settings null sends every later value, setValue and remove to
                // m_memoryOnly, and makes sync() do nothing, so the unreadable file stays
                // untouched.
                return;
            }
            qCWarning(lcDefaults).noquote() << m_loadProblem;
        }
    }
    // This is also reached after a successful rename, so QSettings opens a path that no longer
    // holds a file and starts empty. It is reached as well when there was no file at all.
    m_settings = std::make_unique<QSettings>(filePath, QSettings::IniFormat);
}

QVariant SettingsUserDefaults::value(const QString &key) const
{
    return m_settings ? m_settings->value(key) : m_memoryOnly.value(key);
}

bool SettingsUserDefaults::contains(const QString &key) const
{
    return m_settings ? m_settings->contains(key) : m_memoryOnly.contains(key);
}

void SettingsUserDefaults::setValue(const QString &key, const QVariant &value)
{
    if (m_settings)
        m_settings->setValue(key, value);
    else
        m_memoryOnly.insert(key, value);
}

void SettingsUserDefaults::remove(const QString &key)
{
    if (m_settings)
        m_settings->remove(key);
    else
        m_memoryOnly.remove(key);
}

void SettingsUserDefaults::sync()
{
    if (!m_settings)
        return;
    // The status is read after sync(), since only the write itself reveals an AccessError.
    m_settings->sync();
    // Nothing else tells: changes not yet in the file would be gone at the next start unsaid.
    if (m_settings->status() == QSettings::AccessError)
        qCWarning(lcDefaults, "Preferences could not be written to %s", qUtf8Printable(m_filePath));
}

} // namespace platform
