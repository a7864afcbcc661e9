/*
 * Provides the single process-wide ApplicationActivity through a function-local static.
 */
#include "ApplicationActivity.h"

namespace tavlin {

ApplicationActivity &ApplicationActivity::instance()
{
    static ApplicationActivity activity;
    return activity;
}

} // namespace tavlin
