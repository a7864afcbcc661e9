#include "platform/UserDefaults.h"

namespace platform {

bool UserDefaults::boolForKey(const QString &key) const
{
    return optionalBool(key).value_or(false);
}

std::optional<bool> UserDefaults::optionalBool(const QString &key) const
{
    const QVariant v = value(key);
    if (!v.isValid())
        return std::nullopt;
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    // INI files hand every value back as text.
    const QString s = v.toString().trimmed().toLower();
    if (s == QLatin1String("true") || s == QLatin1String("1") || s == QLatin1String("yes"))
        return true;
    if (s == QLatin1String("false") || s == QLatin1String("0") || s == QLatin1String("no"))
        return false;
    return std::nullopt;
}

std::optional<QString> UserDefaults::stringForKey(const QString &key) const
{
    const QVariant v = value(key);
    // An INI value written by hand with commas and no quotes comes back as a list.
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList().join(QLatin1Char(','));
    if (!v.isValid() || !v.canConvert<QString>())
        return std::nullopt;
    return v.toString();
}

qint64 UserDefaults::integerForKey(const QString &key) const
{
    bool ok = false;
    const qint64 n = value(key).toLongLong(&ok);
    return ok ? n : 0;
}

} // namespace platform
