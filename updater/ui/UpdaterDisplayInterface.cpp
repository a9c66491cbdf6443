/*
 * Formats a message into a fixed buffer and, according to its level, passes it to the concrete
 * display's error or info hook.
 */
#include "updater/ui/UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
    if (muted) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (level == LEVEL_ERROR)
        error_message(text);
    else
        info_message(text);
}
