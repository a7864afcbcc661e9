#pragma once

#include "platform/UserDefaults.h"

#include <QSettings>

namespace platform {

// The standard store: an INI file ($XDG_CONFIG_HOME/Morvane/Morvane.conf, keys under
// [General]). A named suite is its own file beside it.
class SettingsUserDefaults final : public UserDefaults {
public:
    explicit SettingsUserDefaults(const QString &filePath);

    QVariant value(const QString &key) const override;
    bool contains(const QString &key) const override;
    void setValue(const QString &key, const QVariant &value) override;
    void remove(const QString &key) override;
    void sync() override;

    QString filePath() const;

private:
    mutable QSettings m_settings;
};

} // namespace platform
