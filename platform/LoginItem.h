#pragma once

#include <QString>

namespace platform
{

// The program's own login item: whether the desktop starts it when the user logs in.
// Main thread only.
class LoginItem
{
public:
    enum class Status { NotRegistered, Enabled };

    LoginItem() = default;
    virtual ~LoginItem() = default;
    LoginItem(const LoginItem &) = delete;
    LoginItem &operator=(const LoginItem &) = delete;

    // The state as the desktop would see it now, read afresh on every call.
    virtual Status status() const = 0;
    // Makes the program start at login. False with a reason when that could not be done;
    // the earlier state is then left as it was.
    virtual bool registerItem(QString *error = nullptr) = 0;
    // Stops it from starting at login; succeeds when it was not registered.
    virtual bool unregisterItem(QString *error = nullptr) = 0;
};

} // namespace platform
