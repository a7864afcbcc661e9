/*
 * Gives UTC wall-clock time through an interface that tests can replace; SystemClock reads the
 * real system clock.
 */
#pragma once

#include <QDateTime>

namespace platform {

// Wall-clock time, replaceable in tests.
class Clock {
public:
    Clock() = default;
    virtual ~Clock() = default;
    Clock(const Clock &) = delete;
    Clock &operator=(const Clock &) = delete;

    virtual QDateTime now() const = 0; // UTC
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
};

} // namespace platform
