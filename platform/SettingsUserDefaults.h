#pragma once

#include "platform/UserDefaults.h"

#include <QMap>
#include <QSettings>

#include <memory>

namespace platform {

// The standard store: an INI file ($XDG_CONFIG_HOME/Morvane/Morvane.conf, keys under
// [General]). A named suite is its own file beside it.
//
// A file that cannot be read is never written over: it is set aside as
// "<file>.broken-<yyyyMMdd-HHmmss>" and the store starts empty; when even that fails, the
// preferences are kept in memory only. loadProblem() says what happened, for the log.
class SettingsUserDefaults final : public UserDefaults {
public:
    explicit SettingsUserDefaults(const QString &filePath);

    QVariant value(const QString &key) const override;
    bool contains(const QString &key) const override;
    void setValue(const QString &key, const QVariant &value) override;
    void remove(const QString &key) override;
    // A file that cannot be written is named in a warning of the log.
    void sync() override;

    QString filePath() const { return m_filePath; }
    // Empty when the file was read (or did not exist).
    QString loadProblem() const { return m_loadProblem; }

private:
    QString m_filePath;
    QString m_loadProblem;
    std::unique_ptr<QSettings> m_settings;  // none when kept in memory only
    QMap<QString, QVariant> m_memoryOnly;
};

} // namespace platform
