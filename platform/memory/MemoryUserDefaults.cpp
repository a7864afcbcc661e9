#include "platform/memory/MemoryUserDefaults.h"
