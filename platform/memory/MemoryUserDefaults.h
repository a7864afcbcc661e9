/*
 * Keeps settings in a hash in memory, so nothing outlives the object. clear and keys let tests
 * reset and inspect what was stored.
 */
#pragma once

#include "platform/UserDefaults.h"

#include <QHash>
#include <QStringList>

namespace platform {

class MemoryUserDefaults final : public UserDefaults {
public:
    // A missing key gives a null QVariant.
    QVariant value(const QString &key) const override { return m_values.value(key); }
    bool contains(const QString &key) const override { return m_values.contains(key); }
    void setValue(const QString &key, const QVariant &value) override { m_values.insert(key, value); }
    void remove(const QString &key) override { m_values.remove(key); }
    void clear() { m_values.clear(); }
    QStringList keys() const { return m_values.keys(); }

private:
    QHash<QString, QVariant> m_values;
};

} // namespace platform
