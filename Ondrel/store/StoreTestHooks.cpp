/*
 * Keeps one set of test hooks for the whole process, replaced whole by setStoreTestHooks.
 */
#include "store/StoreTestHooks.h"

#include <utility>

namespace
{

StoreTestHooks &hooksSet()
{
    static StoreTestHooks hooks;
    return hooks;
}

} // namespace

void setStoreTestHooks(StoreTestHooks hooks)
{
    hooksSet() = std::move(hooks);
}

const StoreTestHooks &storeTestHooks()
{
    return hooksSet();
}
