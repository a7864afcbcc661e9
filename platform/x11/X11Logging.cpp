#include "platform/x11/X11Logging.h"

Q_LOGGING_CATEGORY(lcX11, "com.morvane.clipboard.X11")
