#include "platform/SettingsUserDefaults.h"

namespace platform {

SettingsUserDefaults::SettingsUserDefaults(const QString &filePath)
    : m_settings(filePath, QSettings::IniFormat)
{
}

QVariant SettingsUserDefaults::value(const QString &key) const
{
    return m_settings.value(key);
}

bool SettingsUserDefaults::contains(const QString &key) const
{
    return m_settings.contains(key);
}

void SettingsUserDefaults::setValue(const QString &key, const QVariant &value)
{
    m_settings.setValue(key, value);
}

void SettingsUserDefaults::remove(const QString &key)
{
    m_settings.remove(key);
}

void SettingsUserDefaults::sync()
{
    m_settings.sync();
}

QString SettingsUserDefaults::filePath() const
{
    return m_settings.fileName();
}

} // namespace platform
