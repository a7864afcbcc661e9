#pragma once

#include "platform/LoginItem.h"

namespace platform
{

// A scripted login item: the test sets the state and can make the next call fail.
class MemoryLoginItem final : public LoginItem
{
public:
    Status status() const override { return enabled ? Status::Enabled : Status::NotRegistered; }
    bool registerItem(QString *error = nullptr) override { return change(true, error); }
    bool unregisterItem(QString *error = nullptr) override { return change(false, error); }

    bool enabled = false;
    bool failNextCall = false;
    int calls = 0;

private:
    bool change(bool on, QString *error)
    {
        ++calls;
        if (failNextCall) {
            failNextCall = false;
            if (error)
                *error = QStringLiteral("scripted failure");
            return false;
        }
        enabled = on;
        return true;
    }
};

} // namespace platform
