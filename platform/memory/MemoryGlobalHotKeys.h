#pragma once

#include "platform/GlobalHotKeys.h"

#include <QList>
#include <QMap>

namespace platform
{

// A scripted keyboard: the test sees what is taken, makes keys fail, and presses them.
class MemoryGlobalHotKeys final : public GlobalHotKeys
{
public:
    struct Combination {
        std::uint16_t keyCode = 0;
        std::uint32_t hotKeyBits = 0;
        friend bool operator==(const Combination &, const Combination &) = default;
    };

    int registerHotKey(std::uint32_t id, std::uint16_t keyCode, std::uint32_t hotKeyBits) override
    {
        ++registerCalls;
        if (registered.contains(id))
            return statusIdInUse;
        const Combination combination{keyCode, hotKeyBits};
        if (takenElsewhere.contains(combination))
            return 10; // BadAccess
        registered.insert(id, combination);
        return statusOK;
    }
    void unregisterHotKey(std::uint32_t id) override { registered.remove(id); }

    // Presses a key: reaches the handler only when some id holds that combination.
    bool press(std::uint16_t keyCode, std::uint32_t hotKeyBits) const
    {
        for (auto it = registered.cbegin(); it != registered.cend(); ++it) {
            if (it.value() == Combination{keyCode, hotKeyBits}) {
                pressed(it.key());
                return true;
            }
        }
        return false;
    }
    void pressId(std::uint32_t id) const { pressed(id); }

    QMap<std::uint32_t, Combination> registered;
    QList<Combination> takenElsewhere; // held by another program: registering fails
    int registerCalls = 0;
};

} // namespace platform
