#pragma once

#include <QString>
#include <QVariant>

#include <optional>

namespace platform {

// A key-value preferences store. Absent keys stay absent: nothing registers defaults.
// Main thread only unless a backend says otherwise.
class UserDefaults {
public:
    UserDefaults() = default;
    virtual ~UserDefaults() = default;
    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;

    virtual QVariant value(const QString &key) const = 0;  // invalid when absent
    virtual bool contains(const QString &key) const = 0;
    virtual void setValue(const QString &key, const QVariant &value) = 0;
    virtual void remove(const QString &key) = 0;
    virtual void sync() {}

    // Typed reads with the platform's conventions for absent or mistyped values.
    bool boolForKey(const QString &key) const;                  // absent: false
    std::optional<bool> optionalBool(const QString &key) const; // absent or not a boolean: none
    std::optional<QString> stringForKey(const QString &key) const; // a stored list: its entries joined by ","
    qint64 integerForKey(const QString &key) const;             // absent or not a number: 0
};

} // namespace platform
